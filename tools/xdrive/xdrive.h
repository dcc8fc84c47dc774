#pragma once

// gridwick_xdrive: drives real gridwick windows on an X display, as a person would, and runs
// the players beside them. For the tests through the real windows and `./run demo`.
//
//     QCoreApplication app(argc, argv);        // any Qt application object; waits run its loop
//     xdrive::XSession x;
//     QString error;
//     if (!x.start(&error) || !x.startWindowManager(&error))    // private Xvfb + openbox
//         return fail(error);
//     xdrive::XPlayer alice(u"alice"_s, binDir);              // own login scope and folder
//     alice.startCompanion(u"127.0.0.1:6667"_s, &error);       // gridwick-irc --verbose
//     alice.startGame(x, &error);                              // the real gridwick on x
//     const QString dialog = x.waitForWindow(alice.gamePid(), xdrive::title::kStartUp);
//     x.clickTwips(dialog, xdrive::middle(xdrive::place::kDialogOk));  // again if no effect
//     const QString main = x.waitForWindow(alice.gamePid(), xdrive::title::kMain);
//     x.chooseMenuItem(main, alice.gamePid(), xdrive::MenuItem::NewSession);
//     const QString req = x.waitForWindow(alice.gamePid(), xdrive::title::kInitiateSession);
//     x.clickTwips(req, xdrive::middle(xdrive::place::kDialogText));
//     x.key(req, u"ctrl+a"_s);                                 // over the box's "Nick"
//     x.typeText(req, u"bob"_s);
//     x.clickTwips(req, xdrive::middle(xdrive::place::kDialogOk));
//     bob.waitForCompanionLine([](const QString &l) { return l.contains(u"GRK REQUESTS"_s); });
//     x.saveScreenshot(main, u"/tmp/main.png"_s);              // or x.grabScreen(rect)
//
// Windows are X window ids in decimal, as xdotool prints them, found by the process id of the
// game and their exact title; every place is in twips inside the window's client area (15
// twips = 1 px), as the game's layout is written. Every "do" call returns once the X server
// has the input, not once the game has acted on it: wait for the effect (a window, a log line,
// a companion line, a pixel), never for a time. Waits run the Qt event loop (the players'
// output is read meanwhile) and give up after their time-out, 30 s unless told.
//
// A click that comes before a new window takes input does nothing: where no effect follows,
// click again (tools/demo/demo_main.cpp: okInStartUp). Return does not press OK in the
// session dialogs (they have no default button); in message boxes it does. tools/demo's
// scripted match and tests/xdrive show every call at work.
//
// On a loaded machine: keys do not repeat on the session's own Xvfb (a key's release that
// comes late would repeat it: a second Return sends a chat line twice); every letter typed
// has a key code of its own in the keyboard map before it is typed, and the program has read
// that map (addToKeyboard before the game starts, or typeText waits for the program's answer
// to a ping), so that no letter depends on a key bound for the moment of one press.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRgb>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

struct xcb_connection_t;

namespace xdrive {

// Generous: a loaded two-core machine runs two games, two IRC clients and a server at once.
constexpr int kLongWait = 30000;

// Runs the event loop until condition holds (true) or timeoutMs have passed (false).
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = kLongWait);

// The process starts with no signal blocked, whatever its parent blocks (a driver that reads
// SIGINT and SIGTERM from a signalfd). Every process the library starts is prepared so.
void startsWithNoSignalBlocked(QProcess &process);

// The titles of the game's windows and boxes.
namespace title {
inline const QString kMain = QStringLiteral("IRC Gridwick Version 2.0 (32-bit)");
inline const QString kStartUp = QStringLiteral("Start Up");
inline const QString kInitiateSession = QStringLiteral("Initiate Session");
inline const QString kRequestingSession = QStringLiteral("Requesting Session");
// A won or lost game's box; a drawn one has kDraw.
inline const QString kScore = QStringLiteral("Score:");
inline const QString kDraw = QStringLiteral("This Game Was A Draw!!!");
inline const QString kCheater = QStringLiteral("Cheater");
inline const QString kNoServer = QStringLiteral("DDE Server Does Not Exist");
inline const QString kLog = QStringLiteral("GRWLOG.TXT");
// A box of the game's own (e.g. a second game in the same login).
inline const QString kGame = QStringLiteral("IRC Gridwick");
} // namespace title

// Places and sizes of the controls in twips inside their window's client area (left, top,
// width, height), in the main window's full layout.
namespace place {
// The start-up dialog, frmREQ and frmASK: OK, Cancel, and the text box (txtDDES, txtNICK).
constexpr QRect kDialogOk(240, 960, 1695, 375);
constexpr QRect kDialogCancel(2040, 960, 1695, 375);
constexpr QRect kDialogText(240, 360, 3495, 375);
// frmASK's nick box.
constexpr QRect kAskNick(360, 360, 3255, 315);
// The main window.
constexpr QRect kBoard(0, 0, 3375, 2895);
constexpr QRect kChatLog(3600, 240, 3015, 1575);
constexpr QRect kChatSend(3600, 1920, 3015, 375);
constexpr QRect kMenuButton(3480, 2520, 1575, 375);
constexpr QRect kDoneButton(5160, 2520, 1575, 375);
constexpr QRect kGameOver(240, 1200, 2895, 615);
// The cells in cell order TSL TSC TSR MSL MSC MSR BSL BSC BSR (0 to 8).
constexpr QRect cell(int index)
{
    constexpr int columns[3] = {240, 1200, 2160};
    constexpr int rows[3] = {240, 1080, 1920};
    return QRect(columns[index % 3], rows[index / 3], 975, 825);
}
// "TSL" ... "BSR": 0 ... 8, or -1.
int cellIndex(const QString &name);
} // namespace place

constexpr QPoint middle(const QRect &r)
{
    return QPoint(r.x() + r.width() / 2, r.y() + r.height() / 2);
}
// Twips to pixels, as the game rounds them (half away from zero).
constexpr int toPixels(int t)
{
    return t >= 0 ? (t + 7) / 15 : -((-t + 7) / 15);
}
constexpr QPoint toPixels(QPoint t)
{
    return QPoint(toPixels(t.x()), toPixels(t.y()));
}

// The items of the popup menu behind "Menu" (btnOPTIONS), in their order.
enum class MenuItem
{
    NewSession,
    EndSession,
    NewGame,
    ShowScore,
    ViewLog,
    Options,
    Help,
    About
};

// An X display (a private Xvfb on a display it picks itself, or one already there), optionally
// with a window manager, and the input tools run against it. Stops everything it started when
// destroyed. Single-threaded.
class XSession
{
public:
    XSession();
    ~XSession();
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    // Starts Xvfb (1280x1024x24 unless told), its keys without auto-repeat; false with *error
    // set when it cannot.
    bool start(QString *error, QSize screen = QSize(1280, 1024));
    // Starts openbox on the display and returns once it manages windows.
    bool startWindowManager(QString *error);
    // Uses a display that is already there (a desktop's DISPLAY, also XWayland's) and its
    // window manager; starts nothing and leaves its key repeat as the user has it.
    bool attach(const QString &display, QString *error);

    QString display() const { return m_display; }
    // A window manager runs there (ours or the desktop's).
    bool hasWindowManager() const;
    // Our environment with DISPLAY set and the Qt platform plugin for X, and what
    // setEnvironmentValue added (a desktop session's bus, say).
    QProcessEnvironment environment() const;
    // A variable that every program started on this display gets.
    void setEnvironmentValue(const QString &name, const QString &value);

    struct Result
    {
        int exitCode = -1;
        QString out;
    };
    // Runs an X tool to its end (10 s at most).
    Result run(const QString &program, const QStringList &args) const;

    // ---- Finding windows
    // The first window whose name matches the regular expression, or "".
    QString findWindow(const QString &nameRegex, bool onlyVisible) const;
    // The viewable window of process pid with exactly this title (the newest when several), or "".
    QString findWindow(qint64 pid, const QString &title) const;
    // The same, waiting for it to appear; "" after the time-out.
    QString waitForWindow(qint64 pid, const QString &title, int timeoutMs = kLongWait) const;
    // Waits until the window is no longer viewable (closed or hidden).
    bool waitForWindowGone(const QString &window, int timeoutMs = kLongWait) const;
    // Every viewable window of process pid that has a title: (id, title), bottom to top.
    QList<std::pair<QString, QString>> windowsOf(qint64 pid) const;
    // The window's title, "" when it has none or is gone.
    QString windowTitle(const QString &window) const;
    bool isViewable(const QString &window) const;
    // The text of one property as xprop prints it; window "root" is the root window.
    QString property(const QString &window, const QString &name) const;
    // The window's client area on the screen, in pixels; empty when it is gone.
    QRect geometry(const QString &window) const;
    // The same with the window manager's frame around it (the geometry without a frame).
    QRect frameGeometry(const QString &window) const;

    // ---- Input
    // How many pointer commands (moves, clicks, presses) this session has sent so far: a run
    // that must be played by keyboard alone checks that it sent none.
    int pointerCommands() const { return m_pointerCommands; }
    // Clicks the left button at x,y pixels inside the window; returns once the program has
    // been given the press and the release (what is typed next comes after them).
    bool click(const QString &window, int x, int y) const;
    // Clicks (count 2: double-clicks) at a point given in twips in the window's client area.
    bool clickTwips(const QString &window, QPoint twips, int count = 1) const;
    // Makes the window the one with the keyboard focus (through the window manager when one
    // runs) and waits until it has it.
    bool activate(const QString &window) const;
    // Gives every letter of text beyond ASCII that the keyboard map lacks a spare key code of
    // its own (on both shift levels), kept while the session lasts. Called before a program
    // starts, the program reads them with the rest of the map; false when no key code is free.
    bool addToKeyboard(const QString &letters) const;
    // Types UTF-8 text (blanks and non-ASCII letters too) into the focused control of window.
    // Letters not yet in the map are added first (taking back the key codes of letters added
    // earlier that this text does not need) and typed once the program has read the new map.
    bool typeText(const QString &window, const QString &text) const;
    // Presses keys in xdotool's names, e.g. "Return", "ctrl+End", "Down Down Return".
    bool key(const QString &window, const QString &keys) const;
    // Asks the window to close as the window manager's close button does (WM_DELETE_WINDOW).
    bool closeWindow(const QString &window) const;
    // Moves the window (its frame, under a window manager) to x,y on the screen.
    bool moveWindow(const QString &window, int x, int y) const;
    // Clicks "Menu" of the main window of process pid and then the item in the popup menu;
    // returns once the menu has closed (or, for Options, its submenu has opened).
    bool chooseMenuItem(const QString &mainWindow, qint64 pid, MenuItem item) const;
    // The popup menus of process pid open now, left to right (a submenu opens
    // to the right of its menu).
    QStringList openMenus(qint64 pid) const;
    // Waits until `level` menus of pid are open (1: the first), then clicks item `index` of
    // `count` (items of one height, no separators) in the rightmost. Returns once the click
    // has had its effect: the menus closed, or one more opened (a submenu); clicked again
    // while the menu stays as it was.
    bool clickMenuItem(qint64 pid, int level, int index, int count) const;

    // ---- The clipboard
    // The text the clipboard holds now (UTF-8 from its owner); nullopt when no one owns it or
    // the owner gives no text.
    std::optional<QString> clipboardText() const;
    // Selects all in the control at that place of window (a click, ctrl+a) and copies it
    // (ctrl+c); the copied text, once the program has taken the clipboard over (this session
    // held it before), or nullopt when it does not.
    std::optional<QString> copyText(const QString &window, QPoint twips,
                                    int timeoutMs = kLongWait) const;

    // ---- Pictures
    // What the window shows (its client area), or what the whole screen shows; null on failure.
    // withFrame: the window manager's frame around it too (title bar and border).
    QImage grabWindow(const QString &window, bool withFrame = false) const;
    // The part of the screen inside rect (pixels); the whole screen when rect is empty.
    QImage grabScreen(QRect rect = {}) const;
    // The window (or "root": the screen) as a PNG file.
    bool saveScreenshot(const QString &window, const QString &path) const;
    // The colour of one point of the window's client area, in twips; invalid on failure.
    QColor pixelTwips(const QString &window, QPoint twips) const;
    // How many pixels of a place of the window's client area (twips) show exactly the colour
    // (alpha ignored); -1 when the window cannot be read.
    int countColour(const QString &window, const QRect &twipsRect, QRgb colour) const;

private:
    Result runIn(const QProcessEnvironment &env, const QString &program,
                 const QStringList &args) const;
    xcb_connection_t *connection() const;
    quint32 atom(const char *name) const;
    quint32 rootWindow() const;
    quint32 frameOf(quint32 window) const;
    QImage grab(quint32 drawable, QRect rect) const;
    // Waits until the X server has handled the release of every button (see click).
    bool buttonsUp() const;
    // Waits until the program of window has handled all that came before (_NET_WM_PING).
    bool pingWindow(const QString &window) const;
    // Every letter of text beyond ASCII in the keyboard map; *changed when the map had to
    // change for it.
    bool mapLetters(const QString &text, bool *changed) const;
    // A window of the session's own (unmapped) that holds the clipboard before a copy and
    // receives the clipboard's text.
    quint32 ownWindow() const;
    // Runs the event loop until an event matches (each is freed after the test); false after
    // the time-out.
    bool waitForEvent(const std::function<bool(const void *event)> &match, int timeoutMs) const;

    QProcess m_xvfb;
    QProcess m_wm;
    QString m_display;
    QProcessEnvironment m_extraEnvironment;
    bool m_attached = false;
    mutable xcb_connection_t *m_connection = nullptr;
    mutable quint32 m_ownWindow = 0;
    mutable int m_pointerCommands = 0;
    // Spare key codes given letters beyond ASCII (oldest first, with their code points),
    // given back when done.
    mutable QList<quint8> m_mappedKeycodes;
    mutable QList<uint> m_mappedLetters;
};

// One player: a login scope of their own (a private XDG_RUNTIME_DIR, so that their game and
// gridwick-irc serve their link names apart from everyone else's), a working folder (GRW.DAT,
// GRWLOG.TXT), gridwick-irc with its stderr read line by line, and the real gridwick. Stops
// what still runs when destroyed.
class XPlayer
{
public:
    // binDir holds gridwick and gridwick-irc. Folders: in a temporary folder of their own, or
    // under parentFolder as NICK/ (working folder) and NICK-run/ (login scope) when given.
    XPlayer(QString nick, QString binDir, const QString &parentFolder = {});
    ~XPlayer();
    XPlayer(const XPlayer &) = delete;
    XPlayer &operator=(const XPlayer &) = delete;

    QString nick() const { return m_nick; }
    QString folder() const { return m_folder; }
    QString runtimeDir() const { return m_runtimeDir; }

    // gridwick-irc --server server --nick NICK --verbose (+ extraArgs); returns once it serves
    // its command topic.
    bool startCompanion(const QString &server, QString *error, const QStringList &extraArgs = {});
    // The real gridwick in the working folder, on x's display; returns once it runs.
    bool startGame(const XSession &x, QString *error);

    // gridwick-irc's stderr lines so far (without "\n").
    QStringList companionLines() const { return m_companionLines; }
    // Waits for a line from index from on that matches; its index, or -1 after the time-out.
    qsizetype waitForCompanionLine(const std::function<bool(const QString &)> &match,
                                   int timeoutMs = kLongWait, qsizetype from = 0) const;
    // gridwick-irc has registered under exactly this player's nick.
    bool registered() const;
    bool companionRunning() const;
    // SIGTERM, then waits; its exit code, or -1 when it crashed or did not end.
    int stopCompanion(int timeoutMs = kLongWait);

    qint64 gamePid() const;
    bool gameRunning() const;
    // Waits for the game to end: its exit code, or -1 when it crashed or did not end in time.
    int waitForGameExit(int timeoutMs = kLongWait);
    // What the game wrote on stdout and stderr so far.
    QString gameOutput() const;

    QByteArray readFile(const QString &name) const;
    QByteArray logFile() const { return readFile(QStringLiteral("GRWLOG.TXT")); }
    // GRWLOG.TXT as UTF-8 lines without their CR LF.
    QStringList logLines() const;
    // Waits until GRWLOG.TXT holds a line that matches; false after the time-out.
    bool waitForLogLine(const std::function<bool(const QString &)> &match,
                        int timeoutMs = kLongWait) const;

    // Ends whatever still runs: the game, then gridwick-irc (SIGTERM, then SIGKILL).
    void stop();

private:
    QString m_nick;
    QString m_binDir;
    std::unique_ptr<QTemporaryDir> m_temp;
    QString m_folder;
    QString m_runtimeDir;
    std::unique_ptr<QProcess> m_companion;
    std::unique_ptr<QProcess> m_game;
    QByteArray m_companionPartial;
    QStringList m_companionLines;
    QByteArray m_gameOutput;
};

} // namespace xdrive
