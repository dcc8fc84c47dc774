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
    if (const QString why = NgircdPair::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (const QString why = IrssiSide::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QString error;
    QVERIFY2(m_pair.start(&error), qPrintable(error));
    m_bob = std::make_unique<IrssiSide>();
    QVERIFY2(m_bob->start(m_pair.server->port(), &error), qPrintable(error));
    m_pair.setBob(m_bob->game, [this] { return m_bob->isRunning(); });
    QVERIFY(NgircdPair::waitRegistered(*m_pair.alice, kWait));
    // The script served the command topic, and told the game its nick on registration.
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->game.commandTopicUp(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_bob->game.nickMessages().value(0),
        (Delivered{1, QStringLiteral("bob"), QStringLiteral("NICK"), QStringLiteral("bob")}),
        kWait);
    QVERIFY(
        m_bob->screen().contains(QStringLiteral("gridwick: serving mIRC|command for the game")));
    m_carol = std::make_unique<RawIrcClient>(QStringLiteral("carol"));
    QVERIFY2(m_carol->connectAndRegister(m_pair.server->port(), &error), qPrintable(error));
}

void TstIrssiPair::init()
{
    m_pair.clearGames();
}

void TstIrssiPair::cleanup()
{
    QString why;
    QVERIFY2(m_pair.endTest(&why), qPrintable(why));
}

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
    QVERIFY(!QFile::exists(m_bob->home() + QStringLiteral("/pwned")));
}

void TstIrssiPair::nestedPairArrivesInnerFirst()
{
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
    testsupport::clientchecks::refusedLinesSendNothing(m_pair, m_bob->game, lines,
                                                       [this] { return m_bob->isRunning(); });
}

void TstIrssiPair::pairsWaitWhileDisconnected()
{
    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw")));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_bob->statusText().contains(QStringLiteral("IRC server: none, disconnected (no IRC server "
                                                    "connected)")),
        kWait);
    for (const QString &line :
         {QStringLiteral("/ctcp alice GRK GAME"), QStringLiteral("/ctcp alice GRK MESSAGE"),
          QStringLiteral("/ctcp alice GRD typed offline"), QStringLiteral("/ctcp alice GRD START"),
          QStringLiteral("/ctcp alice GRK GAME"), QStringLiteral("/ctcp alice GRD MSC")})
        QVERIFY(m_bob->game.sendCommand(line));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_bob->statusText().contains(QStringLiteral("queued pairs (waiting for IRC): 3")), kWait);
    QCOMPARE(m_pair.alice->game.peerMessages().size(), 0);

    m_bob->game.clear();
    QVERIFY(m_bob->command(QStringLiteral("/connect gw")));
    // Whole and in order, but that the moves, queued behind the chat, go ahead of it.
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 3, kWait);
    QCOMPARE(keysAndData(m_pair.alice->game.peerMessages()),
             (QStringList{QStringLiteral("GAME START"), QStringLiteral("GAME MSC"),
                          QStringLiteral("MESSAGE typed offline")}));
    // Registering again told the game its nick.
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().value(0).data, QStringLiteral("bob"),
                              kWait);
    QVERIFY(m_bob->statusText().contains(QStringLiteral("queued pairs (waiting for IRC): 0")));
}

void TstIrssiPair::twoServersNeedTheSetting()
{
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
    QCOMPARE(m_pair.alice->game.peerMessages().size(), 0);

    QVERIFY(m_bob->command(QStringLiteral("/set gridwick_server gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
    // Sent on gw, as bob, and not on gw2.
    QCOMPARE(m_pair.alice->game.peerMessages().first(),
             (Delivered{m_pair.alice->game.peerMessages().first().buffer, QStringLiteral("bob"),
                        QStringLiteral("GAME"), QStringLiteral("TSR")}));

    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw2")));
    QVERIFY(m_bob->command(QStringLiteral("/set -clear gridwick_server")));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_bob->statusText().contains(QStringLiteral("IRC server: gw, connected")), kWait);
}

void TstIrssiPair::strangersLinesAreDroppedVisibly()
{
    // Half a message with colour codes and irssi's own format codes in its key, replaced by a
    // newer key: the report shows the codes, it lets irssi colour nothing.
    m_carol->sendLine("PRIVMSG bob :\x01GRK \x03"
                      "4RED\x02\x1b[2J%R\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRK GAME\x01");
    QVERIFY(
        m_bob->waitForStatus(QStringLiteral("key \\x034RED\\x02\\x1b[2J%R from carol!"), kWait));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_bob->screen().contains(QStringLiteral("key \\x034RED\\x02\\x1b[2J%R")), kWait);
    // A data line from another source than the key's (alice's key, carol's data) pairs nothing.
    m_carol->sendLine("PRIVMSG bob :\x01GRD from carol\x01");
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first(),
             (Delivered{m_bob->game.peerMessages().first().buffer, QStringLiteral("carol"),
                        QStringLiteral("GAME"), QStringLiteral("from carol")}));
    // Another client's Latin-1 is read as Latin-1, part by part.
    m_carol->sendLine("PRIVMSG bob :\x01GRK MESSAGE\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD Gr\xfc\xdf"
                      "e\x01");
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 2, kWait);
    QCOMPARE(m_bob->game.peerMessages().last().data, QStringLiteral("Grüße"));
    m_carol->sendLine("PRIVMSG bob :\x01GRD lone\x01");
    QVERIFY(m_bob->waitForStatus(QStringLiteral("data from carol!"), kWait));
    // A peer's key NICK never reaches the game.
    m_carol->sendLine("PRIVMSG bob :\x01GRK NICK\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD carol\x01");
    QVERIFY(m_bob->waitForStatus(QStringLiteral("message NICK from carol refused"), kWait));
    // A session request shows one short line.
    m_carol->sendLine("PRIVMSG bob :\x01GRK REQUESTS\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD carol\x01");
    QVERIFY(m_bob->waitForStatus(QStringLiteral("gridwick: carol asks for a game session"), kWait));
    QCOMPARE(keysAndData(m_bob->game.peerMessages()),
             (QStringList{QStringLiteral("GAME from carol"), QStringLiteral("MESSAGE Grüße"),
                          QStringLiteral("REQUESTS carol")}));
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
    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(QStringLiteral("IRC server: none, "
                                                                         "disconnected")),
                             kWait);
    QVERIFY(m_bob->command(QStringLiteral("/connect gw")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(
                                 QStringLiteral("pacing: 5 lines at once, then one every 2.2 s")),
                             kWait);
    m_bob->game.clear();
    for (int i = 1; i <= 3; ++i)
        QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("MESSAGE"),
                         QStringLiteral("chat %1").arg(i)));
    QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("GAME"),
                     QStringLiteral("MSC")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 4, kWait);
    QCOMPARE(keysAndData(m_pair.alice->game.peerMessages()),
             (QStringList{QStringLiteral("MESSAGE chat 1"), QStringLiteral("GAME MSC"),
                          QStringLiteral("MESSAGE chat 2"), QStringLiteral("MESSAGE chat 3")}));
    QVERIFY(m_bob->command(QStringLiteral("/set cmd_queue_speed 0")));
    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_bob->statusText().contains(QStringLiteral("gw, connected")), kWait);
    QVERIFY(m_bob->command(QStringLiteral("/connect gw")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(QStringLiteral("pacing: none")), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!m_bob->game.nickMessages().isEmpty(), kWait);
}

void TstIrssiPair::gameCtcpsNeverShowInIrssi()
{
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                      QStringLiteral("last one")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    // A plain line from carol after every CTCP of this run: once it shows, anything the
    // game's CTCPs made irssi print would show before it.
    m_carol->sendLine("PRIVMSG bob :a plain line from carol");
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->logs().contains(QStringLiteral("a plain line from carol")),
                             kWait);
    const QString shown = clientsOwn(m_bob->screen() + m_bob->logs());
    for (const QString &word :
         {QStringLiteral("GRK"), QStringLiteral("GRD"), QStringLiteral("CTCP"),
          QStringLiteral("typed meanwhile"), QStringLiteral("hello there"),
          QStringLiteral("last one"), QStringLiteral("sentinel")})
        QVERIFY2(!shown.contains(word), qPrintable(word));
    // irssi opened a query window for carol's plain line, and none for alice, whose every line
    // was the game's.
    const QStringList windows = m_bob->windows();
    QVERIFY2(windows.join(QLatin1Char('|')).contains(QStringLiteral("carol")),
             qPrintable(windows.join(QLatin1Char('|'))));
    QVERIFY2(!windows.join(QLatin1Char('|')).contains(QStringLiteral("alice")),
             qPrintable(windows.join(QLatin1Char('|'))));
    // No CTCP reply reached anyone: carol would see a NOTICE.
    for (const QByteArray &line : m_carol->lines())
        QVERIFY2(!line.contains("NOTICE carol"), line.constData());
    QVERIFY(!m_pair.alice->irc.errText().contains(QStringLiteral("NOTICE")));
    QVERIFY(m_bob->command(QStringLiteral("/window close")));
}

void TstIrssiPair::refusesAServiceAlreadyServed()
{
    testsupport::clientchecks::refusesAServiceAlreadyServed(
        *m_bob, m_bob->scope, QStringLiteral("/set gridwick_service"));
}

void TstIrssiPair::unloadRemovesTheSocketAndLoadServes()
{
    const QString socket = m_bob->scope.runtimeDir() + QStringLiteral("/gridwick-link/mirc");
    QVERIFY(QFileInfo::exists(socket));
    QVERIFY(m_bob->command(QStringLiteral("/script unload gridwick")));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(socket), kWait);
    QVERIFY(m_bob->command(QStringLiteral("/script load autorun/gridwick.pl")));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), kWait);
    QVERIFY(answeredOnceLinked(m_bob->game, QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().value(0).data, QStringLiteral("bob"),
                              kWait);
    // Loaded while connected, it plays at once.
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"),
                                      QStringLiteral("MSR")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first().data, QStringLiteral("MSR"));
}

GRIDWICK_TEST_MAIN(TstIrssiPair)
#include "tst_irssi_pair.moc"
