// The irssi script in play: bob is irssi in tmux with the script and a stand-in game, alice is
// gridwick-irc with a stand-in game, over a real ngircd on loopback. carol is a bare IRC
// client that sends lines no game would. What irssi shows is read off its terminal screen
// (tmux capture-pane) and its logs.

#include "irssi_side.h"
#include "support/client_checks.h"
#include "support/ngircd_pair.h"
#include "support/test_main.h"

#include <QtTest>

#include <memory>

using testsupport::Delivered;
using testsupport::IrssiSide;
using testsupport::NgircdPair;
using testsupport::RawIrcClient;
using namespace testsupport::clientchecks;

// Runs one irssi process and one partner client against a shared IRC server and checks what the
// game on either side receives. initTestCase() brings the players up once and all tests reuse
// them, so a test that changes a setting or a connection puts it back before it ends. Most bodies
// hand the players to shared checks in testsupport::clientchecks and supply only the irssi
// commands and status texts. init() empties the games before each test and cleanup() has the pair
// end it, so a fault the pair reports there counts against the test that just ran.
class TstIrssiPair : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void messageSet_data();
    void messageSet();
    void nestedPairArrivesInnerFirst();
    void longChatLineArrivesAsCompletePairs();
    void fifthMessageWaitsForAFreeBuffer();
    void nickQueryAnswered();
    void closedDoorStopsPeerDelivery();
    void nickChangeToldToTheGame();
    void refusedLinesSendNothing_data();
    void refusedLinesSendNothing();
    void pairsWaitWhileDisconnected();
    void twoServersNeedTheSetting();
    void strangersLinesAreDroppedVisibly();
    void partnerWhoLeavesEndsTheSession();
    void moveGoesAheadOfQueuedChat();
    void gameCtcpsNeverShowInIrssi();
    void refusesAServiceAlreadyServed();
    void unloadRemovesTheSocketAndLoadServes();

private:
    NgircdPair m_pair;
    std::unique_ptr<IrssiSide> m_bob;
    std::unique_ptr<RawIrcClient> m_carol;
};

void TstIrssiPair::initTestCase()
{
    // A skip in initTestCase() skips the whole class, so no test runs with m_bob or m_carol still
    // null.
    if (const QString why = NgircdPair::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (const QString why = IrssiSide::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    // Built here and not as a plain member, so that nothing of irssi is set up before both checks
    // above have passed.
    m_bob = std::make_unique<IrssiSide>();
    startPlayers(m_pair, *m_bob, m_carol);
    // A failed check inside a helper returns from the helper alone, so the caller has to ask
    // before it goes on.
    if (QTest::currentTestFailed())
        return;
    // Read once with no retry: the script's line must be on the screen by the time startPlayers()
    // returns.
    QVERIFY(
        m_bob->screen().contains(QStringLiteral("gridwick: serving mIRC|command for the game")));
}

void TstIrssiPair::init()
{
    // The games outlive the tests, and some tests count messages from zero, so leftovers of the
    // previous test or data row would spoil the counts.
    m_pair.clearGames();
}

void TstIrssiPair::cleanup()
{
    QString why;
    QVERIFY2(m_pair.endTest(&why), qPrintable(why));
}

// messageSet() fetches columns named key and data, so addMessageSetRows() must have declared them
// before it adds rows.
void TstIrssiPair::messageSet_data()
{
    // And texts that irssi would run or colour if they ever reached its command parser or
    // its formats.
    NgircdPair::addMessageSetRows(
        {{"MESSAGE, a command", QStringLiteral("/quit ; /exec touch pwned")},
         {"MESSAGE, irssi's formats and expandos", QStringLiteral("%R red %_ $N $(id) ${sec}")}});
}

void TstIrssiPair::messageSet()
{
    QFETCH(QString, key);
    QFETCH(QString, data);
    messageBothWays(m_pair, m_bob->game, key, data);
    // Had the /exec text been run, touch would have left this file. The name in that text is
    // relative, so the check counts on irssi working in its home directory.
    QVERIFY(!QFile::exists(m_bob->home() + QStringLiteral("/pwned")));
}

void TstIrssiPair::nestedPairArrivesInnerFirst()
{
    // The full name is needed: inside the class the plain name finds this test method, which hides
    // the function of the using directive.
    testsupport::clientchecks::nestedPairArrivesInnerFirst(m_pair, m_bob->game);
}

void TstIrssiPair::longChatLineArrivesAsCompletePairs()
{
    testsupport::clientchecks::longChatLineArrivesAsCompletePairs(m_pair, m_bob->game);
}

void TstIrssiPair::fifthMessageWaitsForAFreeBuffer()
{
    testsupport::clientchecks::fifthMessageWaitsForAFreeBuffer(m_pair, *m_bob);
}

void TstIrssiPair::nickQueryAnswered()
{
    testsupport::clientchecks::nickQueryAnswered(*m_bob);
}

void TstIrssiPair::closedDoorStopsPeerDelivery()
{
    testsupport::clientchecks::closedDoorStopsPeerDelivery(m_pair, *m_bob);
}

void TstIrssiPair::nickChangeToldToTheGame()
{
    testsupport::clientchecks::nickChangeToldToTheGame(m_pair, *m_bob);
}

void TstIrssiPair::refusedLinesSendNothing_data()
{
    addRefusedLineRows();
}

void TstIrssiPair::refusedLinesSendNothing()
{
    QFETCH(QStringList, lines);
    // The lambda lets a check that is given only the game ask whether the irssi process has
    // survived the lines.
    testsupport::clientchecks::refusedLinesSendNothing(m_pair, m_bob->game, lines,
                                                       [this] { return m_bob->isRunning(); });
}

void TstIrssiPair::pairsWaitWhileDisconnected()
{
    // Three strings of one type, told apart by position only: the command that disconnects, the
    // status text to expect then, and the command that connects again.
    testsupport::clientchecks::pairsWaitWhileDisconnected(
        m_pair, *m_bob, QStringLiteral("/disconnect gw"),
        QStringLiteral("IRC server: none, disconnected (no IRC server connected)"),
        QStringLiteral("/connect gw"));
}

void TstIrssiPair::twoServersNeedTheSetting()
{
    // Both networks lead to the same ngircd, where bob is already in use, so the second connection
    // needs a nick of its own.
    QVERIFY(m_bob->command(QStringLiteral("/network add -nick bobtwo gw2")));
    QVERIFY(m_bob->command(
        QStringLiteral("/server add -network gw2 127.0.0.1 %1").arg(m_pair.server->port())));
    QVERIFY(m_bob->command(QStringLiteral("/connect gw2")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(QStringLiteral(
                                 "IRC server: none, disconnected (several IRC servers are "
                                 "connected (gw, gw2): /set gridwick_server to one of them)")),
                             kWait);
    // Which one? Not guessed: the pair waits, and a status line says why.
    QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("GAME"),
                     QStringLiteral("TSR")));
    QVERIFY(m_bob->waitForStatus(QStringLiteral("gridwick: several IRC servers are connected "
                                                "(gw, gw2)"),
                                 kWait));
    // Checked after the status line has appeared, when the script has already dealt with the pair;
    // asked straight after sendPair() it would prove nothing.
    QCOMPARE(m_pair.alice->game.peerMessages().size(), 0);

    // The pair is not sent again: the setting alone must release the one that waits. The
    // comparison below takes the buffer from the message itself, so only sender, key and data are
    // really tested.
    QVERIFY(m_bob->command(QStringLiteral("/set gridwick_server gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
    // Sent on gw, as bob, and not on gw2.
    QCOMPARE(m_pair.alice->game.peerMessages().first(),
             (Delivered{m_pair.alice->game.peerMessages().first().buffer, QStringLiteral("bob"),
                        QStringLiteral("GAME"), QStringLiteral("TSR")}));

    // Back to one server, which the script picks without the setting. The wait below makes sure of
    // that before the next test starts.
    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw2")));
    QVERIFY(m_bob->command(QStringLiteral("/set -clear gridwick_server")));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_bob->statusText().contains(QStringLiteral("IRC server: gw, connected")), kWait);
}

void TstIrssiPair::strangersLinesAreDroppedVisibly()
{
    // With irssi's own format codes in the key too; another client's Latin-1 is read as
    // Latin-1, part by part.
    testsupport::clientchecks::strangersLinesAreDroppedVisibly(
        *m_carol, *m_bob, "%R", QStringLiteral("Grüße"), [this] {
            // Control bytes must show as text: byte 3 before the 4 appears as the four characters
            // \x03, and %R stays two characters and does not turn into a colour.
            QTRY_VERIFY_WITH_TIMEOUT(
                m_bob->screen().contains(QStringLiteral("key \\x034RED\\x02\\x1b[2J%R")), kWait);
        });
}

void TstIrssiPair::partnerWhoLeavesEndsTheSession()
{
    testsupport::clientchecks::partnerWhoLeavesEndsTheSession(m_pair, *m_bob);
}

void TstIrssiPair::moveGoesAheadOfQueuedChat()
{
    // irssi's default flood settings, taken at connect: five lines at once, then one every
    // 2.2 s. Chat leaves two of the five for a move.
    QVERIFY(m_bob->command(QStringLiteral("/set cmd_queue_speed 2200msec")));
    // The pacing is taken at connect, so the new speed needs a fresh connection.
    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(QStringLiteral("IRC server: none, "
                                                                         "disconnected")),
                             kWait);
    QVERIFY(m_bob->command(QStringLiteral("/connect gw")));
    // Proves that the slow pacing is in force; without it the chat would not queue and a move
    // would have nothing to overtake.
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(
                                 QStringLiteral("pacing: 5 lines at once, then one every 2.2 s")),
                             kWait);
    // Reconnecting can bring the game messages of its own, so the shared check starts from an
    // empty game.
    m_bob->game.clear();
    testsupport::clientchecks::moveGoesAheadOfQueuedChat(m_pair, m_bob->game);
    if (QTest::currentTestFailed())
        return;
    // Pacing goes off again, and again only by reconnecting, so that later tests are not slowed.
    QVERIFY(m_bob->command(QStringLiteral("/set cmd_queue_speed 0")));
    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw")));
    // Waits for the old connection to leave the status before /connect, so that the next waits
    // cannot be met by it.
    QTRY_VERIFY_WITH_TIMEOUT(!m_bob->statusText().contains(QStringLiteral("gw, connected")), kWait);
    QVERIFY(m_bob->command(QStringLiteral("/connect gw")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(QStringLiteral("pacing: none")), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!m_bob->game.nickMessages().isEmpty(), kWait);
}

void TstIrssiPair::gameCtcpsNeverShowInIrssi()
{
    gameCtcpsNeverShow(m_pair, *m_carol, *m_bob);
    if (QTest::currentTestFailed())
        return;
    // irssi opened a query window for carol's plain line, and none for alice, whose every line
    // was the game's.
    const QString windows = m_bob->windows().join(QLatin1Char('|'));
    // carol's window shows that a query window would be listed, which gives the missing alice
    // below its meaning.
    QVERIFY2(windows.contains(QStringLiteral("carol")), qPrintable(windows));
    QVERIFY2(!windows.contains(QStringLiteral("alice")), qPrintable(windows));
    QVERIFY(m_bob->command(QStringLiteral("/window close")));
}

void TstIrssiPair::refusesAServiceAlreadyServed()
{
    testsupport::clientchecks::refusesAServiceAlreadyServed(
        *m_bob, QStringLiteral("/set gridwick_service"));
}

void TstIrssiPair::unloadRemovesTheSocketAndLoadServes()
{
    // irssi unloads a script by its bare name but loads it by a path below its scripts directory.
    // This test is declared last, so Qt Test runs it last.
    testsupport::clientchecks::unloadRemovesTheSocketAndLoadServes(
        m_pair, *m_bob, QStringLiteral("/script unload gridwick"),
        QStringLiteral("/script load autorun/gridwick.pl"));
}

GRIDWICK_TEST_MAIN(TstIrssiPair)
#include "tst_irssi_pair.moc"
