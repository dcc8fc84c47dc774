#pragma once

#include "link/link_client.h"
#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "support/test_main.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

namespace testsupport {

// Two real games over IRC, as a test sees them:
//
//     testsupport::TwoPlayers p;                        // alice and bob, ngircd between them
//     QString error;
//     QVERIFY2(p.start(&error), qPrintable(error));     // both through start-up, registered
//     DrivenGame &alice = p.alice.game;
//     QVERIFY(alice.click(QStringLiteral("MNU_NEWSESSION")));          // a menu item
//     QVERIFY(waitFor([&] { return alice.windowVisible(QStringLiteral("frmREQ")); }));
//     QVERIFY(alice.type(QStringLiteral("frmREQ.txtNICK"), QStringLiteral("bob")));
//     QVERIFY(alice.click(QStringLiteral("frmREQ.btnOK")));           // a button
//     QVERIFY(waitFor([&] { return p.bob.game.windowVisible(QStringLiteral("frmASK")); }));
//     QCOMPARE(p.bob.game.text(QStringLiteral("frmASK.ASK")), QStringLiteral("alice"));
//
// Names are objectNames, or WINDOW.NAME where two windows hold the same name (btnOK). A click
// is only the start of what it does: wait for the effect, never for a time. To see that
// something did not happen, wait for a later event that must come after it. Each game has
// its own working folder (GRW.DAT, GRWLOG.TXT: readFile, logLines) and its own login scope,
// so both serve "Grw32"; p.alice.irc is her gridwick-irc (--verbose: sentIrcLines()). What
// the tests read off a game besides (the board, the log's kinds, the CTCP lines sent) is in
// support/driven_checks.h.

// One visible top-level window of a driven game.
struct WindowInfo
{
    QString name;      // objectName
    QString className; // e.g. "QMessageBox"
    QString title;
    bool modal = false;
    QString text; // a message box's text, else empty

    friend bool operator==(const WindowInfo &, const WindowInfo &) = default;
};

// The shared session state of a driven game.
struct SessionView
{
    bool open = false;
    QString peerNick;
    QString ownNick;
    int ownWins = 0;
    int peerWins = 0;

    friend bool operator==(const SessionView &, const SessionView &) = default;
};

// For QCOMPARE.
char *toString(const SessionView &view);

// The real game (gridwick-driven, in a process of its own) in a working folder of its own,
// driven through its control channel (support/control_service.cpp has the commands). Every
// call waits for the game's answer; "do" calls return once the game has the command, before
// it has acted on it, so a test waits for the effect it expects (waitFor).
class DrivenGame
{
public:
    explicit DrivenGame(const LinkScope &scope);
    ~DrivenGame();
    DrivenGame(const DrivenGame &) = delete;
    DrivenGame &operator=(const DrivenGame &) = delete;

    // Another build of the game in the same bin folder, composed like gridwick-driven (a
    // benchmark's stamping build); before start().
    void setProgram(const QString &name) { m_program = name; }
    // Starts the game (with GRW.DAT holding settings, when given) and waits until its control
    // channel answers.
    bool start(QString *error, const QByteArray &settings = {});
    // For a driven game that something else started in this scope (a launcher): waits until
    // its control channel answers. The game's process and folder are not this object's then.
    bool attach(QString *error);
    bool isRunning() const;
    // Waits for the game to end: its exit status, or -1 when it crashed or did not end.
    int waitForExit(int timeoutMs = kLongWait);
    void kill();
    // Sends signo to the game (SIGTERM as at logout, SIGINT as Ctrl+C, SIGHUP as a closed
    // terminal); false when it is not running.
    bool sendSignal(int signo);
    // All it has written to stdout and stderr so far.
    QString output();

    QString folder() const { return m_folder.path(); }
    QByteArray readFile(const QString &name) const;
    // GRWLOG.TXT as lines without their CR LF. A file that does not end in CR LF, or holds a
    // bare CR or LF, comes back with a last element "<not CR LF lines: ...>".
    QStringList logLines() const;

    // The control channel's "do" commands; false (with why) when the game refused the line.
    bool command(const QString &line, QString *error = nullptr);
    bool click(const QString &name, QString *error = nullptr);
    bool type(const QString &name, const QString &text, QString *error = nullptr);
    bool key(const QString &name, const QString &keys, QString *error = nullptr);
    bool close(const QString &name, QString *error = nullptr);
    bool dismiss(const QString &title = {}, QString *error = nullptr);

    // The "ask" queries; nothing (with why) on failure.
    std::optional<QString> ask(const QString &query, QString *error = nullptr);
    // For comparisons: the value, or "<error: why>" so that a failed read shows in QCOMPARE.
    QString text(const QString &name);
    bool enabled(const QString &name);
    bool checked(const QString &name);
    bool exists(const QString &name);
    // "NAME=1 NAME=0 ...": the enabled state of each, in order, for one readable comparison.
    QString enabledStates(const QStringList &names);
    QList<WindowInfo> windows();
    bool windowVisible(const QString &objectName);
    QList<WindowInfo> messageBoxes();
    // NICKn, KEYn, DATAn.
    QStringList buffer(int n);
    // SessionOpen, PeerNick, OwnNick and the score; ownNick "<error: why>" when unreadable.
    SessionView session();

private:
    bool openControl(QString *error);
    std::optional<QString> exchange(const QString &item, const QString &line, QString *error);

    QString m_runtimeDir;
    QString m_program = QStringLiteral("gridwick-driven");
    QTemporaryDir m_folder;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    gwlink::LinkClient m_control;
};

// One player: a login scope, gridwick-irc and the driven game in it.
class GamePlayer
{
public:
    explicit GamePlayer(QString nick);

    // gridwick-irc first (unpaced, with ircOptions), then the game; returns once the game's control
    // channel answers and the IRC client serves its command topic.
    bool start(const QString &server, QString *error);
    // A new gridwick-irc in place of one that has ended (same login scope, same arguments);
    // returns once it serves its command topic. Its stderr follows the old one's in irc.
    bool replaceIrc(const QString &server, QString *error);
    // OK in the start-up dialog, and waits for the main window.
    bool clickThroughStartup(QString *error);
    // gridwick-irc has registered under exactly this player's nick.
    bool registered();
    // The IRC lines gridwick-irc has sent ("-> " lines of --verbose), without the arrow.
    QStringList sentIrcLines();
    QString diagnostics();

private:
    void launchIrc(const QString &server);
    bool waitCommandTopic(QString *error);

public:
    const QString nick;
    // What GRW.DAT holds when the game starts; empty: no file (the game writes the defaults).
    QByteArray initialSettings;
    // gridwick-irc's options besides --server, --nick and the pacing (shorter waits, say), set
    // before start(); sentIrcLines() needs --verbose.
    QStringList ircOptions = {QStringLiteral("--verbose")};
    // Set before start(): gridwick-irc paces as by default (the server's profile) instead of
    // not at all.
    bool paced = false;
    LinkScope scope;
    CompanionProcess irc;
    DrivenGame game;
};

// ngircd on loopback and two players on it, each with its own working folder and login
// scope, both through start-up and registered. On a failed test the destructor prints what
// every process wrote.
class TwoPlayers
{
public:
    TwoPlayers(QString firstNick = QStringLiteral("alice"),
               QString secondNick = QStringLiteral("bob"));
    ~TwoPlayers();
    TwoPlayers(const TwoPlayers &) = delete;
    TwoPlayers &operator=(const TwoPlayers &) = delete;

    // Empty when everything needed is installed; otherwise why not, for a QSKIP.
    static QString missing();
    bool start(QString *error);
    // alice asks bob (New Session, his nick, OK), bob accepts (OK in frmASK); returns once the
    // session is open on both sides. For the tests that need a session to begin with.
    bool openSession(QString *error);
    QString diagnostics();

    IrcServerFixture server;
    GamePlayer alice;
    GamePlayer bob;
};

} // namespace testsupport
