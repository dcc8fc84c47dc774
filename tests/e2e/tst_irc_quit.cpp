// gridwick-irc told to quit (SIGTERM, SIGINT, SIGHUP) with the game's last messages still
// queued by the default pacing: they all reach the peer before QUIT; what cannot go within
// the bound is cut off and reported; a second signal quits at once. Real ngircd, stand-in
// games (support/standin_game.h).

#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "support/test_main.h"

#include <QtTest>

#include <csignal>

using testsupport::dataOf;
using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;

namespace {

constexpr int kWait = 30000;

bool signalled(IrcPlayer &player, int signo)
{
    return player.irc.isRunning() && ::kill(pid_t(player.irc.process().processId()), signo) == 0;
}

// Its exit code once it has ended by itself, -1 when it did not or crashed.
int exitCode(IrcPlayer &player, int timeoutMs = kWait)
{
    QProcess &process = player.irc.process();
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

} // namespace

class TstIrcQuit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void queuedMessagesGoBeforeQuit_data();
    void queuedMessagesGoBeforeQuit();
    void queueThatCannotDrainIsCutOff();
    void secondSignalQuitsAtOnce();

private:
    // alice with the given pacing and --verbose, bob unpaced; both registered; alice has
    // handed count messages to her gridwick-irc for bob.
    bool startAndQueue(IrcPlayer &alice, IrcPlayer &bob, const QStringList &pacing, int count,
                       QStringList *sent);

    std::unique_ptr<IrcServerFixture> m_server;
};

void TstIrcQuit::initTestCase()
{
    if (const QString why = IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd);
        !why.isEmpty())
        QSKIP(qPrintable(why));
    m_server = std::make_unique<IrcServerFixture>(IrcServerFixture::Kind::Ngircd);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

bool TstIrcQuit::startAndQueue(IrcPlayer &alice, IrcPlayer &bob, const QStringList &pacing,
                               int count, QStringList *sent)
{
    QString error;
    if (!alice.start(m_server->address(), pacing + QStringList{QStringLiteral("--verbose")},
                     &error) ||
        !bob.start(m_server->address(), testsupport::fastPacing(), &error)) {
        qWarning() << error;
        return false;
    }
    QDeadlineTimer deadline(kWait);
    while (!(alice.registered() && bob.registered()) && !deadline.hasExpired())
        QTest::qWait(50);
    if (!alice.registered() || !bob.registered()) {
        qWarning() << alice.irc.errText() << bob.irc.errText();
        return false;
    }
    for (int i = 0; i < count; ++i) {
        *sent << QStringLiteral("last words %1").arg(i);
        if (!alice.sendMessage(bob.nick, QStringLiteral("MESSAGE"), sent->last(), &error)) {
            qWarning() << error;
            return false;
        }
    }
    return true;
}

void TstIrcQuit::queuedMessagesGoBeforeQuit_data()
{
    QTest::addColumn<int>("signo");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << SIGTERM << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << SIGINT << QStringLiteral("SIGINT");
    QTest::newRow("SIGHUP") << SIGHUP << QStringLiteral("SIGHUP");
}

void TstIrcQuit::queuedMessagesGoBeforeQuit()
{
    QFETCH(int, signo);
    QFETCH(QString, name);
    IrcPlayer alice(QStringLiteral("alice"));
    IrcPlayer bob(QStringLiteral("bob"));
    QStringList sent;
    // Default pacing on ngircd: 4 lines at once, then one a second, the registration's 4
    // counted; chat leaves room for a move, so a chat pair goes on a full allowance: these
    // go at about 4 s and 6 s.
    QVERIFY(startAndQueue(alice, bob, {}, 2, &sent));
    QVERIFY(signalled(alice, signo));
    QCOMPARE(exitCode(alice), 0);
    const QString err = alice.irc.errText();
    QVERIFY2(err.contains(QStringLiteral("quitting (%1)").arg(name)), qPrintable(err));
    QVERIFY2(err.contains(QRegularExpression(QStringLiteral("sending \\d queued messages before "
                                                            "quitting"))),
             qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("not sent")), qPrintable(err));
    // Every line went before the QUIT, and the server took the QUIT as such.
    const qsizetype lastLine = err.lastIndexOf(QStringLiteral("-> PRIVMSG bob "));
    const qsizetype quit = err.indexOf(QStringLiteral("-> QUIT"));
    QVERIFY2(lastLine >= 0 && quit > lastLine, qPrintable(err));
    QTRY_COMPARE_WITH_TIMEOUT(dataOf(bob.game.peerMessages()), sent, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->heardQuit(QStringLiteral("alice")), kWait);
}

void TstIrcQuit::queueThatCannotDrainIsCutOff()
{
    IrcPlayer alice(QStringLiteral("carol"));
    IrcPlayer bob(QStringLiteral("dave"));
    QStringList sent;
    // 4 lines at once, then one every 4 s: the other 12 would take 48 s. The bound is 1 s
    // here (--quit-drain-ms; 10 s by default).
    QVERIFY(startAndQueue(alice, bob,
                          {QStringLiteral("--line-interval-ms"), QStringLiteral("4000"),
                           QStringLiteral("--quit-drain-ms"), QStringLiteral("1000")},
                          8, &sent));
    QVERIFY(signalled(alice, SIGTERM));
    // The bound, the QUIT and the server's close; well short of the queue's 48 s.
    QCOMPARE(exitCode(alice, 40000), 0);
    const QString err = alice.irc.errText();
    QVERIFY2(err.contains(QStringLiteral("could not send everything queued within 1 s")),
             qPrintable(err));
    QVERIFY2(err.contains(QRegularExpression(QStringLiteral("\\d queued messages not sent"))),
             qPrintable(err));
    QVERIFY2(err.indexOf(QStringLiteral("-> QUIT")) > 0, qPrintable(err));
    QTRY_VERIFY_WITH_TIMEOUT(m_server->heardQuit(QStringLiteral("carol")), kWait);
    // What arrived is the start of what was sent, in order; the rest never came.
    const QStringList got = dataOf(bob.game.peerMessages());
    QVERIFY2(got.size() < sent.size() && got == sent.mid(0, got.size()),
             qPrintable(got.join(QLatin1Char('|'))));
}

void TstIrcQuit::secondSignalQuitsAtOnce()
{
    IrcPlayer alice(QStringLiteral("erin"));
    IrcPlayer bob(QStringLiteral("frank"));
    QStringList sent;
    QVERIFY(startAndQueue(
        alice, bob, {QStringLiteral("--line-interval-ms"), QStringLiteral("60000")}, 4, &sent));
    QVERIFY(signalled(alice, SIGTERM));
    QTRY_VERIFY_WITH_TIMEOUT(
        alice.irc.errText().contains(QStringLiteral("queued messages before quitting")), kWait);
    QVERIFY(signalled(alice, SIGINT));
    // Long before the bound ran out.
    QCOMPARE(exitCode(alice, 8000), 1);
    QVERIFY2(alice.irc.errText().contains(QStringLiteral("quit at once")),
             qPrintable(alice.irc.errText()));
}

GRIDWICK_TEST_GUILESS_MAIN(TstIrcQuit)
#include "tst_irc_quit.moc"
