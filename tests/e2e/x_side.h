#pragma once

#include "support/irc_server_fixture.h"
#include "xdrive/xdrive.h"

#include <QByteArray>
#include <QRect>
#include <QRgb>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace testsupport {

constexpr int kXWait = xdrive::kLongWait;

// Places the driver does not name, in twips inside their window's client area.
namespace layout {
// A point of the main window's own background, between the board and the message window.
inline constexpr QRect kWindowBackground{3375, 1500, 105, 15};
// Swatch CLRk (k = 1..16) of a palette window.
constexpr QRect swatch(int k)
{
    return {360 * ((k - 1) % 8), 360 * ((k - 1) / 8), 375, 375};
}
} // namespace layout

// The items of "Options", in their order.
enum class OptionItem
{
    MarkColor,
    BackColor,
    ForeColor,
    FontColor,
    FontBackColor,
    BoardOnly,
    AlwaysOnTop
};

// GRW.DAT as the defaults are written: seven print zones of 14 characters (a sign blank, the
// digits, a blank, blanks to the next zone), then CR LF; 90 bytes.
inline const QByteArray kDefaultSettings =
    " 0             1             8             3             0"
    "             7             12 \r\n";

// The characters beyond ASCII that the tests may type. Each display's keyboard map gets them
// before its game starts, so that the game knows them as ordinary keys from the first: a key
// bound only while it is typed can reach the game after the binding has changed again.
inline constexpr char16_t kTypedCharacters[] = u"üöé✓日本";

// The default colours the tests look for.
inline constexpr QRgb kCyan = 0xff00ffff; // palette 12: marks and "Game Over"
inline constexpr QRgb kGrey = 0xff808080; // palette 8: background

// One side of a match as a user has it: an X server of its own (Xvfb with openbox) and a
// player on it (login scope, folder, gridwick-irc, the real build/bin/gridwick), driven with
// xdotool through the X driver. Windows are found by the game's process id and their title;
// clicks go to the places the layout gives in twips. Every call that acts returns once it
// has seen its evidence (a window shown or gone, a file's content, a pixel), never after a
// time.
class XSide
{
public:
    explicit XSide(const QString &nick);
    ~XSide();
    XSide(const XSide &) = delete;
    XSide &operator=(const XSide &) = delete;

    // Empty when everything needed is installed; otherwise why not, for a QSKIP.
    static QString missing();

    bool startDisplay(QString *error);
    // gridwick-irc, verbose and unpaced; returns once it serves its command topic and has
    // registered.
    bool startIrc(const QString &server, QString *error);
    // The game in this side's folder, through its start-up dialog (OK) to its main window.
    bool startGame(QString *error);
    QString mainWindow() const { return m_main; }
    qint64 pid() const { return player.gamePid(); }

    // The game's window with the title, once it is there (and the window manager has it);
    // "" when it does not come.
    QString waitWindow(const QString &title, int timeoutMs = kXWait);
    // True once no window of the game has the title.
    bool waitWindowGone(const QString &title);
    // Waits until the window manager has taken the window over (it has a frame).
    bool managed(const QString &window);

    // A left click at the middle of a place given in twips inside the window's client area.
    bool click(const QString &window, const QRect &twipsRect);
    // A button of a dialog that closes it, clicked again while the dialog stays (a click that
    // comes before a new window takes input does nothing); true once the dialog is gone.
    bool pressButton(const QString &dialog, const QRect &twipsRect);
    // Types text; kTypedCharacters are in the map from the game's start.
    bool type(const QString &window, const QString &text);
    bool key(const QString &window, const QString &keys);
    // "Menu", then the item; returns once the item is clicked.
    bool chooseMenu(xdrive::MenuItem item);
    // "Menu" > "Options", then the item.
    bool chooseOption(OptionItem item);
    // In the board-only layout: "File" > "Exit", or "File" > "Menu" > "Options" > the item.
    bool chooseFileMenu(std::optional<OptionItem> option);
    // A message box of the game with this title closed with its OK button (Return); returns
    // once it is gone.
    bool closeBox(const QString &title);
    // What CHATLOG shows, read from the window (select all, copy), one "\n" after each line.
    QString transcript();
    // The text of the text box at that place of the window, read the same way.
    QString copyText(const QString &window, const QRect &twipsRect);

    QRgb pixel(const QString &window, const QRect &twipsRect);
    bool waitPixel(const QString &window, const QRect &twipsRect, QRgb colour);
    // How many pixels of a place of the main window show exactly the colour (-1: unreadable).
    int countColour(const QRect &twipsRect, QRgb colour);

    // A file of the side's folder as it stands.
    QByteArray file(const QString &name) const { return player.readFile(name); }
    // Waits until GRWLOG.TXT holds at least `lines` lines.
    bool waitLogLines(int lines);
    // Done; returns once the game has ended with status 0.
    bool done(QString *error);
    QString diagnostics() const;

    xdrive::XSession x;
    xdrive::XPlayer player;

private:
    QString m_main;
};

// The IRC server and two sides on it, alice and bob, each through start-up to the main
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
    QString diagnostics() const;

    IrcServerFixture server;
    XSide alice;
    XSide bob;
};

// Steps through the windows that the tests share; each returns once the other side shows
// its effect, and false with *error set when it does not.
//
// New Session, the nick typed into txtNICK as given, OK; returns once `to` shows frmASK.
bool requestSession(XSide &from, XSide &to, const QString &typed, QString *error);
// OK (accept) or Cancel (deny) in frmASK; returns once the dialog is gone.
bool answerRequest(XSide &asked, bool accept, QString *error);
// New Game from `starter`; returns once both boards have hidden the "Game Over" banner.
bool newGame(XSide &starter, XSide &other, QString *error);
// A move into cell 0..8 that does not end the game; returns once the mark shows in that cell
// on both boards.
bool move(XSide &mover, XSide &other, int cell, QString *error);
// The move that ends a game: the mover's box (moverTitle) comes first, and the other side's
// (otherTitle) while it is still open, since the whole move goes out before the mover's box.
// Returns once both are closed and both boards show the banner again over an empty board.
bool finishingMove(XSide &mover, XSide &other, int cell, const QString &moverTitle,
                   const QString &otherTitle, QString *error);
// A chat line typed into CHATSEND (clicked first, or typed wherever the window has its
// focus) and sent with Enter; returns once both logs have grown by its line.
enum class ChatFocus
{
    ClickFirst,
    AsItIs
};
bool chat(XSide &from, XSide &to, const QString &text, QString *error,
          ChatFocus focus = ChatFocus::ClickFirst);

// GRWLOG.TXT checked line by line: `expected` holds the lines without CR LF, where "{D}"
// stands for the date and time of a session line, matched by its form (the C locale's short
// date, a blank, the time with seconds) and as a moment of this run. Empty when the bytes
// match; otherwise what differs.
QString compareLog(const QByteArray &actual, const QStringList &expected);

} // namespace testsupport
