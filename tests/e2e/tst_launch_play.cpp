// gridwick-launch --play (what ./run play runs) with the real programs: alice's gridwick-irc
// at the default pacing and her game (the driven game in gridwick's place) in her data folder,
// bob a driven game beside his own gridwick-irc, over ngircd. A SIGTERM to the launcher in the
// middle of a session, with chat lines still held back by the pacing: every line and the ENDS
// reach bob, the log gets its end line, and gridwick-irc says QUIT only after them.

#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using testsupport::DrivenGame;
using testsupport::GamePlayer;
using testsupport::IrcServerFixture;
using testsupport::SessionView;
using testsupport::waitFor;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TstLaunchPlay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void signalMidSessionLosesNothing();
};

void TstLaunchPlay::initTestCase()
{
    if (const QString why = testsupport::TwoPlayers::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstLaunchPlay::signalMidSessionLosesNothing()
{
    IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    GamePlayer bob(QStringLiteral("bob"));
    QVERIFY2(bob.start(server.address(), &error), qPrintable(error));
    QVERIFY2(bob.clickThroughStartup(&error), qPrintable(error));

    // alice: the launcher's programs from a folder of their own, the driven game as gridwick.
    testsupport::LinkScope scope;
    QTemporaryDir bin;
    QTemporaryDir data;
    QVERIFY(bin.isValid() && data.isValid());
    const QString built = testsupport::binDir();
    QVERIFY(QFile::link(built + QStringLiteral("/gridwick-driven"),
                        bin.filePath(QStringLiteral("gridwick"))));
    QVERIFY(QFile::link(built + QStringLiteral("/gridwick-irc"),
                        bin.filePath(QStringLiteral("gridwick-irc"))));
    QVERIFY(QFile::link(built + QStringLiteral("/gridwick-link"),
                        bin.filePath(QStringLiteral("gridwick-link"))));
    const QString folder = data.filePath(QStringLiteral("gridwick"));
    QProcess launcher;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scope.runtimeDir());
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    env.insert(QStringLiteral("XDG_STATE_HOME"), data.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("GRIDWICK_LAUNCH_BINDIR"), bin.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    launcher.setProcessEnvironment(env);
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.setChildProcessModifier([] {
        for (const int signo : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signo, SIG_DFL);
    });
    // The default pacing: 4 lines at once, then one a second.
    launcher.start(built + QStringLiteral("/gridwick-launch"),
                   {QStringLiteral("--play"), QStringLiteral("--server"), server.address(),
                    QStringLiteral("--nick"), QStringLiteral("alice"),
                    QStringLiteral("--verbose")});
    QVERIFY(launcher.waitForStarted(testsupport::kLongWait));
    auto ircLog = [&] {
        return QString::fromUtf8(readAll(folder + QStringLiteral("/gridwick-irc.log")));
    };
    auto diagnostics = [&] {
        return QStringLiteral("launcher: %1\ngridwick-irc.log:\n%2\n%3")
            .arg(QString::fromUtf8(launcher.readAll()), ircLog(), bob.diagnostics());
    };

    DrivenGame alice(scope);
    QVERIFY2(alice.attach(&error), qPrintable(error + diagnostics()));
    QVERIFY(waitFor([&] { return alice.windowVisible(QStringLiteral("frmDDES")); }));
    QVERIFY2(alice.click(QStringLiteral("frmDDES.btnOK"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return alice.windowVisible(QStringLiteral("frmMAIN")); }));
    QVERIFY2(waitFor([&] { return ircLog().contains(QStringLiteral("registered as alice")); }),
             qPrintable(diagnostics()));
    // Saved once the client has registered.
    const QByteArray saved =
        QByteArray("--server\n") + server.address().toUtf8() + "\n--nick\nalice\n--verbose\n";
    QVERIFY2(waitFor([&] { return readAll(folder + QStringLiteral("/companion.args")) == saved; }),
             qPrintable(diagnostics()));

    QVERIFY2(testsupport::askForSession(alice, QStringLiteral("bob"), &error), qPrintable(error));
    QVERIFY2(waitFor([&] { return bob.game.windowVisible(QStringLiteral("frmASK")); }),
             qPrintable(diagnostics()));
    QVERIFY2(bob.game.click(QStringLiteral("frmASK.btnOK"), &error), qPrintable(error));
    const SessionView aliceOpen{true, QStringLiteral("bob"), QStringLiteral("alice"), 0, 0};
    QVERIFY2(waitFor([&] { return alice.session() == aliceOpen; }), qPrintable(diagnostics()));

    // Six lines at once: the last of them, and the ENDS, wait for the pacing.
    const QStringList lines = {QStringLiteral("one"), QStringLiteral("two"),
                               QStringLiteral("three")};
    for (const QString &line : lines)
        QVERIFY2(testsupport::say(alice, line, &error), qPrintable(error));
    QVERIFY(waitFor(
        [&] { return alice.text(QStringLiteral("CHATLOG")).contains(QStringLiteral("three")); }));
    QVERIFY(::kill(pid_t(launcher.processId()), SIGTERM) == 0);
    QVERIFY2(launcher.waitForFinished(testsupport::kLongWait), qPrintable(diagnostics()));
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);

    // bob got every line, then the end of the session.
    QVERIFY2(
        waitFor([&] {
            return bob.game.session() == SessionView{false, QString(), QStringLiteral("bob"), 0, 0};
        }),
        qPrintable(diagnostics()));
    const QString transcript = bob.game.text(QStringLiteral("CHATLOG"));
    qsizetype at = 0;
    for (const QString &line : lines) {
        at = transcript.indexOf(line, at);
        QVERIFY2(at >= 0, qPrintable(transcript));
    }
    QVERIFY2(transcript.endsWith(QStringLiteral("alice Has Ended your session ...\n")),
             qPrintable(transcript));
    const QByteArray log = readAll(folder + QStringLiteral("/GRWLOG.TXT"));
    QVERIFY2(log.contains("\r\nSession Ended At: ") && log.endsWith("\r\n"), log.constData());
    // Her gridwick-irc said QUIT after the ENDS, and the server heard it.
    const QString irc = ircLog();
    const qsizetype ends = irc.lastIndexOf(QStringLiteral("-> PRIVMSG bob :\\x01GRD alice\\x01"));
    const qsizetype quit = irc.indexOf(QStringLiteral("-> QUIT"));
    QVERIFY2(ends >= 0 && quit > ends, qPrintable(irc));
    QVERIFY2(!irc.contains(QStringLiteral("not sent")), qPrintable(irc));
    QVERIFY2(waitFor([&] { return server.heardQuit(QStringLiteral("alice")); }),
             qPrintable(server.output()));
}

GRIDWICK_TEST_GUILESS_MAIN(TstLaunchPlay)
#include "tst_launch_play.moc"
