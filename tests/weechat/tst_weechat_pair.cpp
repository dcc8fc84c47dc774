// The WeeChat script in play: bob is a headless WeeChat with the script and a stand-in game,
// alice is gridwick-irc with a stand-in game, over a real ngircd on loopback. carol is a bare
// IRC client that sends lines no game would.

#include "support/client_checks.h"
#include "support/ngircd_pair.h"
#include "support/test_main.h"
#include "weechat_side.h"

#include <QtTest>

#include <memory>

using testsupport::Delivered;
using testsupport::NgircdPair;
using testsupport::RawIrcClient;
using testsupport::WeechatSide;
using namespace testsupport::clientchecks;

class TstWeechatPair : public QObject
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
    void fifthMessageWaitsAndTheLoopStaysFree();
    void nickQueryAnswered();
    void closedDoorStopsPeerDelivery();
    void nickChangeToldToTheGame();
    void aPeersNickIsRefused();
    void refusedLinesSendNothing_data();
    void refusedLinesSendNothing();
    void pairsWaitWhileDisconnected();
    void pairCutOffInWeechatsQueueGoesAgainWhole();
    void twoServersNeedTheOption();
    void strangersLinesAreDroppedVisibly();
    void gameCtcpsNeverShowInWeechat();
    void refusesAServiceAlreadyServed();
    void unloadRemovesTheSocketAndReloadServes();

private:
    // Declared before the two clients, so it is destroyed after them: members go in reverse order,
    // and the server outlives those connected to it.
    NgircdPair m_pair;
    // Made in initTestCase(), once the needed programs are known to be there.
    std::unique_ptr<WeechatSide> m_bob;
    std::unique_ptr<RawIrcClient> m_carol;
};

void TstWeechatPair::initTestCase()
{
    if (const QString why = NgircdPair::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (const QString why = WeechatSide::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    m_bob = std::make_unique<WeechatSide>();
    startPlayers(m_pair, *m_bob, m_carol);
}

void TstWeechatPair::init()
{
    // The tests compare absolute counts, such as one peer message, so each test and each data row
    // has to begin with empty lists.
    m_pair.clearGames();
}

void TstWeechatPair::cleanup()
{
    QString why;
    QVERIFY2(m_pair.endTest(&why), qPrintable(why));
    // A test that stopped half-way leaves no slow pacing behind it.
    QVERIFY(m_bob->run(QStringLiteral("/unset irc.server.gw.anti_flood_prio_high")));
}

void TstWeechatPair::messageSet_data()
{
    // And texts that WeeChat would run if they ever reached its command parser.
    NgircdPair::addMessageSetRows(
        {{"MESSAGE, a command", QStringLiteral("/quit ; /exec -sh touch pwned")},
         {"MESSAGE, eval syntax", QStringLiteral("${sec.data.x} ${info:pid}")}});
}

void TstWeechatPair::messageSet()
{
    QFETCH(QString, key);
    QFETCH(QString, data);
    messageBothWays(m_pair, m_bob->game, key, data);
    QVERIFY(!QFile::exists(m_bob->home() + QStringLiteral("/pwned")));
}

void TstWeechatPair::nestedPairArrivesInnerFirst()
{
    testsupport::clientchecks::nestedPairArrivesInnerFirst(m_pair, m_bob->game);
}

void TstWeechatPair::longChatLineArrivesAsCompletePairs()
{
    testsupport::clientchecks::longChatLineArrivesAsCompletePairs(m_pair, m_bob->game);
}

void TstWeechatPair::fifthMessageWaitsAndTheLoopStaysFree()
{
    fifthMessageWaitsForAFreeBuffer(m_pair, *m_bob, [this] {
        // Four acknowledgements outstanding, and WeeChat's loop still answers at once: a
        // command line is acknowledged and a /gridwick status printed.
        QVERIFY(m_bob->game.sendCommand(QStringLiteral("/ctcp alice GRK MESSAGE")));
        QVERIFY(m_bob->game.sendCommand(QStringLiteral("/ctcp alice GRD while held")));
        QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
        QVERIFY(!m_bob->status().isEmpty());
        QCOMPARE(m_bob->game.latestHeldBuffer(), 4);
    });
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.heldCount(), 0, kWait);
    const QStringList pokes = m_bob->game.pokes();
    QCOMPARE(pokes.size(), 15);
    for (int i = 0; i < 5; ++i) {
        const int n = i < 4 ? i + 1 : 4;
        QCOMPARE(pokes[3 * i], QStringLiteral("NICK%1=alice").arg(n));
        QCOMPARE(pokes[3 * i + 1], QStringLiteral("KEY%1=MESSAGE").arg(n));
        QCOMPARE(pokes[3 * i + 2], QStringLiteral("DATA%1=m%2").arg(n).arg(i + 1));
    }
}

void TstWeechatPair::nickQueryAnswered()
{
    testsupport::clientchecks::nickQueryAnswered(*m_bob);
}

void TstWeechatPair::nickChangeToldToTheGame()
{
    testsupport::clientchecks::nickChangeToldToTheGame(m_pair, *m_bob);
}

void TstWeechatPair::aPeersNickIsRefused()
{
    // carol sends the pair the game would take as its own nick: refused with a line, and the
    // message after it delivered as usual; every NICK the game gets is the script's own.
    m_carol->sendLine("PRIVMSG bob :\x01GRK NICK\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD carol\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRK MESSAGE\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD after\x01");
    QVERIFY(m_bob->waitForLog(
        QStringLiteral("key NICK from carol refused: only this IRC client tells the game its nick"),
        kWait));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first().key, QStringLiteral("MESSAGE"));
    QVERIFY(m_bob->game.nickMessages().isEmpty());
    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.nickMessages().first().data, QStringLiteral("bob"));
}

void TstWeechatPair::closedDoorStopsPeerDelivery()
{
    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/%grwdoor = closed")));
    // The logs cover the whole run. The test waits for one more report than there was before, so
    // that an older one cannot satisfy it.
    const int before = int(m_bob->logs().count(QStringLiteral("door closed: message")));
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                      QStringLiteral("after the end")));
    // The drop is reported; only then is the game's silence telling.
    QVERIFY(m_bob->waitForLog(QStringLiteral("door closed: message MESSAGE from alice"), kWait,
                              before + 1));
    QCOMPARE(m_bob->game.peerMessages().size(), 0);

    // A nick in place of "closed" lets that peer's messages in again.
    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/%grwdoor = alice")));
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"),
                                      QStringLiteral("TSC")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first().data, QStringLiteral("TSC"));
}

void TstWeechatPair::refusedLinesSendNothing_data()
{
    addRefusedLineRows();
}

void TstWeechatPair::refusedLinesSendNothing()
{
    QFETCH(QStringList, lines);
    testsupport::clientchecks::refusedLinesSendNothing(m_pair, m_bob->game, lines,
                                                       [this] { return m_bob->isRunning(); });
}

void TstWeechatPair::pairsWaitWhileDisconnected()
{
    testsupport::clientchecks::pairsWaitWhileDisconnected(
        m_pair, *m_bob, QStringLiteral("/disconnect gw"),
        QStringLiteral("IRC server: gw, disconnected (no IRC server connected)"),
        QStringLiteral("/connect gw"));
}

void TstWeechatPair::pairCutOffInWeechatsQueueGoesAgainWhole()
{
    // WeeChat's anti-flood at its longest holds every data line in WeeChat's own queue.
    // The FIFO and the link are read in no fixed order: the pairs go only once WeeChat has
    // taken the option.
    const QString changed(
        QStringLiteral("Option changed: irc.server.gw.anti_flood_prio_high = 60"));
    const int before = int(m_bob->logs().count(changed));
    QVERIFY(m_bob->run(QStringLiteral("/set irc.server.gw.anti_flood_prio_high 60")));
    QVERIFY(m_bob->waitForLog(changed, kWait, before + 1));
    for (int i = 1; i <= 3; ++i)
        QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("MESSAGE"),
                         QStringLiteral("q%1").arg(i)));
    // One pair handed to WeeChat (its key on the wire, its data in WeeChat's queue), two
    // waiting in the script.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QStringList st = m_bob->status();
            return st.contains(QStringLiteral("pairs in WeeChat's send queue: 1")) &&
                   st.contains(QStringLiteral("queued pairs (waiting for IRC): 2"));
        }(),
        kWait);
    QVERIFY(m_bob->run(QStringLiteral("/disconnect gw")));
    QVERIFY(m_bob->waitForLog(QStringLiteral("MESSAGE to alice cut off by the disconnect"), kWait));
    QVERIFY(m_bob->run(QStringLiteral("/set irc.server.gw.anti_flood_prio_high 0")));
    QVERIFY(m_bob->run(QStringLiteral("/connect gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 3, kWait);
    QStringList got;
    for (const Delivered &d : m_pair.alice->game.peerMessages())
        got << d.key + QLatin1Char(' ') + d.data;
    QCOMPARE(got, (QStringList{QStringLiteral("MESSAGE q1"), QStringLiteral("MESSAGE q2"),
                               QStringLiteral("MESSAGE q3")}));
    QVERIFY(m_bob->run(QStringLiteral("/unset irc.server.gw.anti_flood_prio_high")));
}

void TstWeechatPair::twoServersNeedTheOption()
{
    QVERIFY(m_bob->run(QStringLiteral("/server add gw2 127.0.0.1/%1").arg(m_pair.server->port())));
    QVERIFY(m_bob->run(QStringLiteral("/set irc.server.gw2.nicks bobtwo")));
    QVERIFY(m_bob->run(QStringLiteral("/connect gw2")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->status().contains(QStringLiteral(
                                 "IRC server: none, disconnected (several IRC servers are "
                                 "connected (gw, gw2): set plugins.var.python.gridwick.server "
                                 "to one)")),
                             kWait);
    // Which one? Not guessed: the pair waits, and the server buffer says why.
    QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("GAME"),
                     QStringLiteral("TSR")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->log(QStringLiteral("irc.server.gw.weechatlog"))
                                 .contains(QStringLiteral("several IRC servers are connected "
                                                          "(gw, gw2)")),
                             kWait);
    QCOMPARE(m_pair.alice->game.peerMessages().size(), 0);

    QVERIFY(m_bob->run(QStringLiteral("/set plugins.var.python.gridwick.server gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_pair.alice->game.peerMessages().first(),
             (Delivered{m_pair.alice->game.peerMessages().first().buffer, QStringLiteral("bob"),
                        QStringLiteral("GAME"), QStringLiteral("TSR")}));
    // Sent on gw, as bob, and not on gw2.
    QVERIFY(!m_bob->logs().contains(QStringLiteral("bobtwo asks")));

    QVERIFY(m_bob->run(QStringLiteral("/disconnect gw2")));
    QVERIFY(m_bob->run(QStringLiteral("/set plugins.var.python.gridwick.server \"\"")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->status().contains(QStringLiteral("IRC server: gw, connected")),
                             kWait);
}

void TstWeechatPair::strangersLinesAreDroppedVisibly()
{
    // WeeChat hands the script the raw line: another client's Latin-1 is read as Latin-1,
    // part by part.
    testsupport::clientchecks::strangersLinesAreDroppedVisibly(*m_carol, *m_bob, {},
                                                               QStringLiteral("Grüße"));
    if (QTest::currentTestFailed())
        return;
    // The session request's line is in the server buffer.
    QVERIFY(m_bob->log(QStringLiteral("irc.server.gw.weechatlog"))
                .contains(QStringLiteral("carol asks for a game session")));
}

void TstWeechatPair::gameCtcpsNeverShowInWeechat()
{
    gameCtcpsNeverShow(m_pair, *m_carol, *m_bob);
    if (QTest::currentTestFailed())
        return;
    // WeeChat opened no private buffer for alice, whose every line was the game's.
    QVERIFY(m_bob->log(QStringLiteral("irc.gw.carol.weechatlog"))
                .contains(QStringLiteral("a plain line from carol")));
    QVERIFY(m_bob->log(QStringLiteral("irc.gw.alice.weechatlog")).isEmpty());
}

void TstWeechatPair::refusesAServiceAlreadyServed()
{
    testsupport::clientchecks::refusesAServiceAlreadyServed(
        *m_bob, QStringLiteral("/set plugins.var.python.gridwick.service"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_bob->log(QStringLiteral("core.weechat.weechatlog"))
                .contains(QStringLiteral("service Grw32 is already served")));
}

void TstWeechatPair::unloadRemovesTheSocketAndReloadServes()
{
    unloadRemovesTheSocketAndLoadServes(m_pair, *m_bob, QStringLiteral("/python unload gridwick"),
                                        QStringLiteral("/python load ") +
                                            testsupport::weechatScriptPath());
}

// The generated main() sets up the private runtime folder before it creates the test object, so
// the programs started in initTestCase() inherit it.
GRIDWICK_TEST_MAIN(TstWeechatPair)
#include "tst_weechat_pair.moc"
