// The HexChat plugin in play: bob is HexChat on a private Xvfb with the plugin and a stand-in
// game, alice is gridwick-irc with a stand-in game, over a real ngircd on loopback. carol is a
// bare IRC client that sends lines no game would. All of it runs as an ordinary user: HexChat
// stops at a box as root, and the link checks that the game's peer has its own uid. What
// HexChat shows is read off its logs, one per tab.

#include "hexchat_side.h"
#include "support/client_checks.h"
#include "support/ngircd_pair.h"
#include "support/test_main.h"

#include <QtTest>

#include <memory>

using testsupport::Delivered;
using testsupport::HexchatSide;
using testsupport::NgircdPair;
using testsupport::RawIrcClient;
using namespace testsupport::clientchecks;

class TstHexchatPair : public QObject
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
    void twoNetworksNeedTheSetting();
    void strangersLinesAreDroppedVisibly();
    void fiftyMovesInARowSetNoIgnore();
    void partnerWhoLeavesEndsTheSession();
    void moveGoesAheadOfQueuedChat();
    void gameCtcpsNeverShowInHexchat();
    void refusesAServiceAlreadyServed();
    void unloadRemovesTheSocketAndLoadServes();

private:
    NgircdPair m_pair;
    std::unique_ptr<HexchatSide> m_bob;
    std::unique_ptr<RawIrcClient> m_carol;
};

void TstHexchatPair::initTestCase()
{
    if (const QString why = NgircdPair::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (const QString why = HexchatSide::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QVERIFY2(!testsupport::isRoot(), "runAsOrdinaryUser() left the test running as root");
    QString error;
    QVERIFY2(m_pair.start(&error), qPrintable(error));
    m_bob = std::make_unique<HexchatSide>();
    QVERIFY2(m_bob->start(m_pair.server->port(), &error), qPrintable(error));
    m_pair.setBob(m_bob->game, [this] { return m_bob->isRunning(); });
    QVERIFY(NgircdPair::waitRegistered(*m_pair.alice, kWait));
    // The plugin served the command topic, and told the game its nick on registration.
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->game.commandTopicUp(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_bob->game.nickMessages().value(0),
        (Delivered{1, QStringLiteral("bob"), QStringLiteral("NICK"), QStringLiteral("bob")}),
        kWait);
    QVERIFY(m_bob->logs().contains(QStringLiteral("gridwick: serving mIRC|command for the game")));
    m_carol = std::make_unique<RawIrcClient>(QStringLiteral("carol"));
    QVERIFY2(m_carol->connectAndRegister(m_pair.server->port(), &error), qPrintable(error));
}

void TstHexchatPair::init()
{
    m_pair.clearGames();
}

void TstHexchatPair::cleanup()
{
    if (QTest::currentTestFailed())
        qInfo().noquote() << "==== HexChat's server tab\n"
                          << m_bob->serverLog() << "\n==== status\n"
                          << m_bob->statusText();
    QString why;
    QVERIFY2(m_pair.endTest(&why), qPrintable(why));
}

void TstHexchatPair::messageSet_data()
{
    // And texts that HexChat would run, colour or expand if they ever reached its command
    // parser or its text.
    NgircdPair::addMessageSetRows(
        {{"MESSAGE, a command", QStringLiteral("/quit ; /exec touch pwned")},
         {"MESSAGE, HexChat's codes and variables", QStringLiteral("%C4red %B $t &2 %n")}});
}

void TstHexchatPair::messageSet()
{
    QFETCH(QString, key);
    QFETCH(QString, data);
    messageBothWays(m_pair, m_bob->game, key, data);
    QVERIFY(!QFile::exists(m_bob->home() + QStringLiteral("/pwned")));
}

void TstHexchatPair::nestedPairArrivesInnerFirst()
{
    testsupport::clientchecks::nestedPairArrivesInnerFirst(m_pair, m_bob->game);
}

void TstHexchatPair::longChatLineArrivesAsCompletePairs()
{
    testsupport::clientchecks::longChatLineArrivesAsCompletePairs(m_pair, m_bob->game);
}

void TstHexchatPair::fifthMessageWaitsForAFreeBuffer()
{
    testsupport::clientchecks::fifthMessageWaitsForAFreeBuffer(m_pair, *m_bob);
}

void TstHexchatPair::nickQueryAnswered()
{
    testsupport::clientchecks::nickQueryAnswered(*m_bob);
}

void TstHexchatPair::closedDoorStopsPeerDelivery()
{
    testsupport::clientchecks::closedDoorStopsPeerDelivery(m_pair, *m_bob);
}

void TstHexchatPair::nickChangeToldToTheGame()
{
    testsupport::clientchecks::nickChangeToldToTheGame(m_pair, *m_bob);
}

void TstHexchatPair::refusedLinesSendNothing_data()
{
    addRefusedLineRows();
}

void TstHexchatPair::refusedLinesSendNothing()
{
    QFETCH(QStringList, lines);
    testsupport::clientchecks::refusedLinesSendNothing(m_pair, m_bob->game, lines,
                                                       [this] { return m_bob->isRunning(); });
}

void TstHexchatPair::pairsWaitWhileDisconnected()
{
    QVERIFY(m_bob->command(QStringLiteral("/discon")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(QStringLiteral(
                                 "IRC network: none, disconnected (no IRC network connected)")),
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
    QVERIFY(m_bob->command(QStringLiteral("/reconnect")));
    // Whole and in order, but that the moves, queued behind the chat, go ahead of it.
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 3, kWait);
    QCOMPARE(keysAndData(m_pair.alice->game.peerMessages()),
             (QStringList{QStringLiteral("GAME START"), QStringLiteral("GAME MSC"),
                          QStringLiteral("MESSAGE typed offline")}));
    // Registering again told the game its nick.
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().value(0).data, QStringLiteral("bob"),
                              kWait);
}

void TstHexchatPair::twoNetworksNeedTheSetting()
{
    QVERIFY(m_bob->command(QStringLiteral("/newserver gw2")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(QStringLiteral(
                                 "IRC network: none, disconnected (several IRC networks are "
                                 "connected (")),
                             kWait);
    // Which one? Not guessed: the pair waits, and a status line says why.
    QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("GAME"),
                     QStringLiteral("TSR")));
    QVERIFY(
        m_bob->waitForLog(QStringLiteral("gridwick: several IRC networks are connected"), kWait));
    QCOMPARE(m_pair.alice->game.peerMessages().size(), 0);

    QVERIFY(m_bob->command(QStringLiteral("/gridwick network gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
    // Sent on gw, as bob, and not on gw2 (bobtwo).
    QCOMPARE(m_pair.alice->game.peerMessages().first(),
             (Delivered{m_pair.alice->game.peerMessages().first().buffer, QStringLiteral("bob"),
                        QStringLiteral("GAME"), QStringLiteral("TSR")}));

    QVERIFY(m_bob->commandOn(QStringLiteral("/close"), QStringLiteral("gw2")));
    QVERIFY(m_bob->command(QStringLiteral("/gridwick network")));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_bob->statusText().contains(QStringLiteral("IRC network: gw, connected")), kWait);
}

void TstHexchatPair::strangersLinesAreDroppedVisibly()
{
    // Half a message with colour codes in its key, replaced by a newer key: the report shows
    // the codes, it lets HexChat colour nothing.
    m_carol->sendLine("PRIVMSG bob :\x01GRK \x03"
                      "4RED\x02\x1b[2J\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRK GAME\x01");
    QVERIFY(m_bob->waitForLog(QStringLiteral("key \\x034RED\\x02\\x1b[2J from carol!"), kWait));
    // A data line from another source than the key's (alice's key, carol's data) pairs nothing.
    m_carol->sendLine("PRIVMSG bob :\x01GRD from carol\x01");
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first(),
             (Delivered{m_bob->game.peerMessages().first().buffer, QStringLiteral("carol"),
                        QStringLiteral("GAME"), QStringLiteral("from carol")}));
    // HexChat decodes each line as the network's charset (UTF-8) before a plugin sees it: a
    // Latin-1 client's bytes come as U+FFFD, one each (docs/hexchat.md).
    m_carol->sendLine("PRIVMSG bob :\x01GRK MESSAGE\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD Gr\xfc\xdf"
                      "e\x01");
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 2, kWait);
    QCOMPARE(m_bob->game.peerMessages().last().data, QStringLiteral("Gr\ufffd\ufffde"));
    m_carol->sendLine("PRIVMSG bob :\x01GRD lone\x01");
    QVERIFY(m_bob->waitForLog(QStringLiteral("data from carol!"), kWait));
    // A peer's key NICK never reaches the game.
    m_carol->sendLine("PRIVMSG bob :\x01GRK NICK\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD carol\x01");
    QVERIFY(m_bob->waitForLog(QStringLiteral("message NICK from carol refused"), kWait));
    // A session request shows one short line.
    m_carol->sendLine("PRIVMSG bob :\x01GRK REQUESTS\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD carol\x01");
    QVERIFY(m_bob->waitForLog(QStringLiteral("gridwick: carol asks for a game session"), kWait));
    QCOMPARE(
        keysAndData(m_bob->game.peerMessages()),
        (QStringList{QStringLiteral("GAME from carol"), QStringLiteral("MESSAGE Gr\ufffd\ufffde"),
                     QStringLiteral("REQUESTS carol")}));
}

void TstHexchatPair::fiftyMovesInARowSetNoIgnore()
{
    // A hundred CTCPs from one host in one burst: HexChat's flood guard ignores a host after a
    // few CTCPs, but it never sees the game's.
    QByteArray burst;
    for (int i = 0; i < 50; ++i)
        burst += "PRIVMSG bob :\x01GRK GAME\x01\r\nPRIVMSG bob :\x01GRD " + QByteArray::number(i) +
                 "\x01\r\n";
    m_carol->sendRaw(burst);
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 50, kWait);
    for (int i = 0; i < 50; ++i)
        QCOMPARE(m_bob->game.peerMessages()[i].data, QString::number(i));
    QCOMPARE(m_bob->ask(QStringLiteral("!ignores")), QStringLiteral("ignores: 0 "));
    QVERIFY(!m_bob->logs().contains(QStringLiteral("flooded")));
    // carol is still heard: a plain line of hers shows.
    m_carol->sendLine("PRIVMSG bob :after the burst");
    QVERIFY(m_bob->waitForLog(QStringLiteral("after the burst"), kWait));
}

void TstHexchatPair::partnerWhoLeavesEndsTheSession()
{
    testsupport::clientchecks::partnerWhoLeavesEndsTheSession(m_pair, *m_bob);
}

void TstHexchatPair::moveGoesAheadOfQueuedChat()
{
    // HexChat's own pacing on: chat leaves a move pair's room, and a move goes ahead of chat
    // that waits.
    QVERIFY(m_bob->command(QStringLiteral("/set net_throttle 1")));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_bob->statusText().contains(QStringLiteral("pacing: HexChat's net_throttle")), kWait);
    for (int i = 1; i <= 3; ++i)
        QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("MESSAGE"),
                         QStringLiteral("chat %1").arg(i)));
    QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("GAME"),
                     QStringLiteral("MSC")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 4, kWait);
    QCOMPARE(keysAndData(m_pair.alice->game.peerMessages()),
             (QStringList{QStringLiteral("MESSAGE chat 1"), QStringLiteral("GAME MSC"),
                          QStringLiteral("MESSAGE chat 2"), QStringLiteral("MESSAGE chat 3")}));
    QVERIFY(m_bob->command(QStringLiteral("/set net_throttle 0")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(QStringLiteral("pacing: none")), kWait);
}

void TstHexchatPair::gameCtcpsNeverShowInHexchat()
{
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                      QStringLiteral("last one")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    // A plain line from carol after every CTCP of this run: once it shows, anything the
    // game's CTCPs made HexChat print would show before it.
    m_carol->sendLine("PRIVMSG bob :a plain line from carol");
    QVERIFY(m_bob->waitForLog(QStringLiteral("a plain line from carol"), kWait));
    const QString shown = clientsOwn(m_bob->logs());
    for (const QString &word :
         {QStringLiteral("GRK"), QStringLiteral("GRD"), QStringLiteral("CTCP"),
          QStringLiteral("typed meanwhile"), QStringLiteral("hello there"),
          QStringLiteral("last one"), QStringLiteral("sentinel")})
        QVERIFY2(!shown.contains(word), qPrintable(word));
    // HexChat opened a dialog tab for carol's plain line, and none for alice, whose every line
    // was the game's.
    const QString tabs = m_bob->ask(QStringLiteral("!tabs"));
    QVERIFY2(tabs.contains(QStringLiteral("gw/carol/3")), qPrintable(tabs));
    QVERIFY2(!tabs.contains(QStringLiteral("/alice/")), qPrintable(tabs));
    // No CTCP reply reached anyone: carol would see a NOTICE.
    for (const QByteArray &line : m_carol->lines())
        QVERIFY2(!line.contains("NOTICE carol"), line.constData());
    QVERIFY(!m_pair.alice->irc.errText().contains(QStringLiteral("NOTICE")));
}

void TstHexchatPair::refusesAServiceAlreadyServed()
{
    testsupport::clientchecks::refusesAServiceAlreadyServed(*m_bob, m_bob->scope,
                                                            QStringLiteral("/gridwick service"));
}

void TstHexchatPair::unloadRemovesTheSocketAndLoadServes()
{
    const QString socket = m_bob->scope.runtimeDir() + QStringLiteral("/gridwick-link/mirc");
    QVERIFY(QFileInfo::exists(socket));
    QVERIFY(m_bob->command(QStringLiteral("/py unload gridwick")));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(socket), kWait);
    QVERIFY(m_bob->command(QStringLiteral("/py load gridwick.py")));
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

int main(int argc, char *argv[])
{
    testsupport::runAsOrdinaryUser(argc, argv);
    testsupport::enterPrivateRuntimeDir();
    QCoreApplication app(argc, argv);
    TstHexchatPair tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_hexchat_pair.moc"
