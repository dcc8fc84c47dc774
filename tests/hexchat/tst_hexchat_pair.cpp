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
    m_bob = std::make_unique<HexchatSide>();
    startPlayers(m_pair, *m_bob, m_carol);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_bob->logs().contains(QStringLiteral("gridwick: serving mIRC|command for the game")));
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
    testsupport::clientchecks::pairsWaitWhileDisconnected(
        m_pair, *m_bob, QStringLiteral("/discon"),
        QStringLiteral("IRC network: none, disconnected (no IRC network connected)"),
        QStringLiteral("/reconnect"));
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
    // HexChat decodes each line as the network's charset (UTF-8) before a plugin sees it: a
    // Latin-1 client's bytes come as U+FFFD, one each (docs/hexchat.md).
    testsupport::clientchecks::strangersLinesAreDroppedVisibly(*m_carol, *m_bob, {},
                                                               QStringLiteral("Gr\ufffd\ufffde"));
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
    testsupport::clientchecks::moveGoesAheadOfQueuedChat(m_pair, m_bob->game);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_bob->command(QStringLiteral("/set net_throttle 0")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->statusText().contains(QStringLiteral("pacing: none")), kWait);
}

void TstHexchatPair::gameCtcpsNeverShowInHexchat()
{
    gameCtcpsNeverShow(m_pair, *m_carol, *m_bob);
    if (QTest::currentTestFailed())
        return;
    // HexChat opened a dialog tab for carol's plain line, and none for alice, whose every line
    // was the game's.
    const QString tabs = m_bob->ask(QStringLiteral("!tabs"));
    QVERIFY2(tabs.contains(QStringLiteral("gw/carol/3")), qPrintable(tabs));
    QVERIFY2(!tabs.contains(QStringLiteral("/alice/")), qPrintable(tabs));
}

void TstHexchatPair::refusesAServiceAlreadyServed()
{
    testsupport::clientchecks::refusesAServiceAlreadyServed(*m_bob,
                                                            QStringLiteral("/gridwick service"));
}

void TstHexchatPair::unloadRemovesTheSocketAndLoadServes()
{
    testsupport::clientchecks::unloadRemovesTheSocketAndLoadServes(
        m_pair, *m_bob, QStringLiteral("/py unload gridwick"),
        QStringLiteral("/py load gridwick.py"));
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
