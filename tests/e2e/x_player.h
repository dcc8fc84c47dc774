#pragma once

#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "x_session.h"

#include <QByteArray>
#include <QProcess>
#include <QRect>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace testsupport {

// Generous: a loaded two-core machine runs two X servers, two games, two IRC clients and a
// server at once.
constexpr int kXWait = 30000;

// Places of the layout in twips (left, top, width, height inside their window's client area).
namespace layout {
// frmMAIN
inline constexpr QRect kCells[9] = {
    {240, 240, 975, 825},  {1200, 240, 975, 825},  {2160, 240, 975, 825},
    {240, 1080, 975, 825}, {1200, 1080, 975, 825}, {2160, 1080, 975, 825},
    {240, 1920, 975, 825}, {1200, 1920, 975, 825}, {2160, 1920, 975, 825}};
inline constexpr QRect kChatLog{3480 + 120, 240, 3015, 1575};
inline constexpr QRect kChatSend{3480 + 120, 1920, 3015, 375};
inline constexpr QRect kMenuButton{3480, 2520, 1575, 375};
inline constexpr QRect kDoneButton{5160, 2520, 1575, 375};
// A point of the window's own background, between the board and the message window.
inline constexpr QRect kWindowBackground{3375, 1500, 105, 15};
// frmDDES, frmREQ and frmASK share their buttons' places.
inline constexpr QRect kDialogOk{240, 960, 1695, 375};
inline constexpr QRect kDialogCancel{2040, 960, 1695, 375};
// txtNICK of frmREQ: inside its frame at 120,120.
inline constexpr QRect kRequestNick{120 + 120, 120 + 240, 3495, 375};
// Swatch CLRk (k = 1..16) of a palette window.
constexpr QRect swatch(int k)
{
    return {360 * ((k - 1) % 8), 360 * ((k - 1) / 8), 375, 375};
}
} // namespace layout

// "Menu" (btnOPTIONS) and its submenus: item k of n, in the order the menus hold them.
struct MenuItem
{
    int index;
    int count;
};
namespace menu {
inline constexpr MenuItem kNewSession{0, 8};
inline constexpr MenuItem kEndSession{1, 8};
inline constexpr MenuItem kNewGame{2, 8};
inline constexpr MenuItem kShowScore{3, 8};
inline constexpr MenuItem kOptions{5, 8};
// In "Options".
inline constexpr MenuItem kMarkColor{0, 7};
inline constexpr MenuItem kBackColor{1, 7};
} // namespace menu

// The characters beyond ASCII that the tests type; each display's keyboard map gets them
// before the game starts.
inline constexpr char16_t kTypedCharacters[] = u"üöé✓日本";

// One player as a user would be: an X server of its own (Xvfb with openbox), a login scope
// and a folder of its own, gridwick-irc, and the real game (build/bin/gridwick) driven with
// xdotool. Windows are found by the game's process id and their title; clicks go to the places
// the layout gives in twips. Every call that acts returns once it has seen its evidence (a
// window shown or gone, a file's content, the companion's stderr), never after a time.
class XPlayer
{
public:
    explicit XPlayer(QString nick);
    ~XPlayer();
    XPlayer(const XPlayer &) = delete;
    XPlayer &operator=(const XPlayer &) = delete;

    // Empty when everything needed is installed; otherwise why not, for a QSKIP.
    static QString missing();

    bool startDisplay(QString *error);
    // gridwick-irc, verbose and unpaced; returns once it serves its command topic and has
    // registered.
    bool startIrc(const QString &server, QString *error);
    // The game in this player's folder, through its start-up dialog (OK) to its main window.
    bool startGame(QString *error);
    bool gameRunning() const;
    // Waits for the game to end: its exit code, or -1 when it crashed or did not end.
    int waitForGameExit();
    qint64 gamePid() const;

    // The first visible window of the game titled exactly so, once it is there; "" when it
    // does not come within the wait or the game has ended.
    QString waitWindow(const QString &title, int timeoutMs = kXWait);
    // True once no visible window of the game has the title.
    bool waitWindowGone(const QString &title, int timeoutMs = kXWait);
    QString mainWindow() const { return m_main; }
    // Waits until the window manager has taken the window over (it has a frame).
    bool managed(const QString &window);
    // Where the window stands on the screen and its size, in pixels.
    QRect geometry(const QString &window);

    // A left click at the middle of a place given in twips inside the window's client area.
    bool click(const QString &window, const QRect &twipsRect);
    // Types into the window that has the keyboard focus (the window is activated first).
    bool type(const QString &window, const QString &text);
    bool key(const QString &window, const QString &keys);

    // btnOPTIONS, then the item (through submenus when more are given). Returns once the
    // click on the last item has been made; the caller waits for what it does.
    bool chooseMenu(const QList<MenuItem> &path);
    // A message box of the game with this title: its text, read from the box itself (Ctrl+C
    // copies title, text and buttons), then the box is closed with its OK button (Return)
    // and gone. "" on failure.
    QString closeBox(const QString &title);
    // What CHATLOG shows, read from the window (select all, copy), with the box's own line
    // breaks.
    QString transcript();
    // The colour on screen at a place given in twips inside the window.
    QRgb pixel(const QString &window, const QRect &twipsRect);
    // Waits until that place shows the colour.
    bool waitPixel(const QString &window, const QRect &twipsRect, QRgb colour);
    // How many pixels of a place given in twips show exactly the colour (-1: unreadable).
    int countColour(const QString &window, const QRect &twipsRect, QRgb colour);

    // A file of the player's folder as it stands.
    QByteArray file(const QString &name) const;
    // Waits until the file holds at least `lines` lines.
    bool waitLogLines(int lines, int timeoutMs = kXWait);
    // Waits until the companion's stderr holds the text `count` times.
    bool waitIrcLine(const QString &text, int count = 1, int timeoutMs = kXWait);
    QString diagnostics();

    const QString nick;
    LinkScope scope;
    XSession x;
    CompanionProcess irc;
    QTemporaryDir folder;

private:
    QString clipboard();
    bool activate(const QString &window);
    QStringList visibleWindows();
    QString newPopup(const QStringList &before);

    std::unique_ptr<QProcess> m_game;
    QByteArray m_gameOutput;
    QString m_main;
};

// The IRC server and two players on it, alice and bob, each through start-up to the main
// window. On a failed test the destructor prints what every process wrote.
class XPair
{
public:
    explicit XPair(IrcServerFixture::Kind kind = IrcServerFixture::Kind::Ngircd);
    ~XPair();
    XPair(const XPair &) = delete;
    XPair &operator=(const XPair &) = delete;

    static QString missing(IrcServerFixture::Kind kind);
    bool start(QString *error);
    QString diagnostics();

    IrcServerFixture server;
    XPlayer alice;
    XPlayer bob;
};

// Steps through the windows that the tests share; each returns once the other side shows
// its effect, and false with *error set when it does not.
//
// New Session, the nick typed into txtNICK as given, OK; returns once `to` shows frmASK.
bool requestSession(XPlayer &from, XPlayer &to, const QString &typed, QString *error);
// OK (accept) or Cancel (deny) in frmASK; returns once the dialog is gone.
bool answerRequest(XPlayer &asked, bool accept, QString *error);
// New Game from `starter`; returns once both boards have hidden the "Game Over" banner.
bool newGame(XPlayer &starter, XPlayer &other, QString *error);
// A move of `mover` into cell 0..8 that does not end the game; returns once the mark shows in
// that cell on both boards.
bool move(XPlayer &mover, XPlayer &other, int cell, QString *error);
// The move that ends a game: the mover's box (moverTitle) comes first and the other side
// has none until it is closed; then the other side's box (otherTitle). Returns once both are
// closed and both boards show the banner again, empty.
bool finishingMove(XPlayer &mover, XPlayer &other, int cell, const QString &moverTitle,
                   const QString &otherTitle, QString *error);
// A chat line typed into CHATSEND and sent with Enter; returns once both logs have grown by
// its line.
bool chat(XPlayer &from, XPlayer &to, const QString &text, QString *error);
// Done; returns once the game has ended with status 0.
bool done(XPlayer &player, QString *error);

// The default colours the tests look for.
inline constexpr QRgb kCyan = 0xff00ffff; // palette 12: marks and "Game Over"
inline constexpr QRgb kGrey = 0xff808080; // palette 8: background
// lblGOVER, the banner over the board's middle row.
inline constexpr QRect kBanner{240, 1200, 2895, 615};

// Runs the event loop until condition holds (true) or timeoutMs have passed (false).
bool waitForX(const std::function<bool()> &condition, int timeoutMs = kXWait);

// GRWLOG.TXT checked line by line: `expected` holds the lines without CR LF, where "{D}"
// stands for the date and time of a session line, matched by its form (the C locale's short
// date, a blank, the time with seconds). Empty when the bytes match; otherwise what differs.
QString compareLog(const QByteArray &actual, const QStringList &expected);

} // namespace testsupport
