// The WeeChat script in play: bob is a headless WeeChat with the script and a stand-in game,
// alice is gridwick-irc with a stand-in game, over a real ngircd on loopback. carol is a bare
// IRC client that sends lines no game would.

#include "support/ngircd_pair.h"
#include "support/test_main.h"
#include "weechat_side.h"

#include <QtTest>

#include <memory>

using testsupport::Delivered;
using testsupport::NgircdPair;
using testsupport::RawIrcClient;
using testsupport::WeechatSide;

namespace {

constexpr int kWait = 30000;

bool sendPair(testsupport::StandinGame &game, const QString &peer, const QString &key,
              const QString &data)
{
    return game.sendCommand(QStringLiteral("/ctcp %1 GRK %2").arg(peer, key)) &&
           game.sendCommand(QStringLiteral("/ctcp ") + peer + QStringLiteral(" GRD ") + data);
}

} // namespace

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
    NgircdPair m_pair;
    std::unique_ptr<WeechatSide> m_bob;
    std::unique_ptr<RawIrcClient> m_carol;
};

void TstWeechatPair::initTestCase()
{
    if (const QString why = NgircdPair::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (const QString why = WeechatSide::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QString error;
    QVERIFY2(m_pair.start(&error), qPrintable(error));
    m_bob = std::make_unique<WeechatSide>();
    QVERIFY2(m_bob->start(m_pair.server->port(), &error), qPrintable(error));
    m_pair.setBob(m_bob->game, [this] { return m_bob->isRunning(); });
    QVERIFY(NgircdPair::waitRegistered(*m_pair.alice, kWait));
    // The script served the command topic, and told the game its nick on registration.
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->game.commandTopicUp(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_bob->game.nickMessages().value(0),
        (Delivered{1, QStringLiteral("bob"), QStringLiteral("NICK"), QStringLiteral("bob")}),
        kWait);
    m_carol = std::make_unique<RawIrcClient>(QStringLiteral("carol"));
    QVERIFY2(m_carol->connectAndRegister(m_pair.server->port(), &error), qPrintable(error));
}

void TstWeechatPair::init()
{
    m_pair.clearGames();
}

void TstWeechatPair::cleanup()
{
    QString why;
    QVERIFY2(m_pair.endTest(&why), qPrintable(why));
    // A test that stopped half-way leaves no slow pacing behind it.
    QVERIFY(m_bob->command(QStringLiteral("/unset irc.server.gw.anti_flood_prio_high")));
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
    // WeeChat script -> gridwick-irc.
    QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), key, data));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
    const Delivered atAlice = m_pair.alice->game.peerMessages().first();
    QCOMPARE(atAlice.nick, QStringLiteral("bob"));
    QCOMPARE(atAlice.key, key);
    QCOMPARE(atAlice.data, data);

    // gridwick-irc -> WeeChat script.
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), key, data));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    const Delivered atBob = m_bob->game.peerMessages().first();
    QCOMPARE(atBob, (Delivered{atBob.buffer, QStringLiteral("alice"), key, data}));
    const QStringList pokes = m_bob->game.pokes();
    QCOMPARE(pokes.size(), 3);
    QCOMPARE(pokes[0], QStringLiteral("NICK%1=alice").arg(atBob.buffer));
    QCOMPARE(pokes[1], QStringLiteral("KEY%1=").arg(atBob.buffer) + key);
    QCOMPARE(pokes[2], QStringLiteral("DATA%1=").arg(atBob.buffer) + data);
    QVERIFY(!QFile::exists(m_bob->home() + QStringLiteral("/pwned")));
}

void TstWeechatPair::nestedPairArrivesInnerFirst()
{
    // A chat Enter during New Game's pause: the chat pair nests inside the game pair.
    for (const QString &line :
         {QStringLiteral("/ctcp alice GRK GAME"), QStringLiteral("/ctcp alice GRK MESSAGE"),
          QStringLiteral("/ctcp alice GRD typed meanwhile"),
          QStringLiteral("/ctcp alice GRD START")})
        QVERIFY(m_bob->game.sendCommand(line));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 2, kWait);
    const QList<Delivered> got = m_pair.alice->game.peerMessages();
    QCOMPARE(got[0].key, QStringLiteral("MESSAGE"));
    QCOMPARE(got[0].data, QStringLiteral("typed meanwhile"));
    QCOMPARE(got[1].key, QStringLiteral("GAME"));
    QCOMPARE(got[1].data, QStringLiteral("START"));
}

void TstWeechatPair::longChatLineArrivesAsCompletePairs()
{
    QString text;
    for (int i = 0; i < 120; ++i)
        text += QStringLiteral("Grüße %1 🎲 ").arg(i);
    QVERIFY(text.toUtf8().size() > 1000);
    QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("MESSAGE"), text));
    // Whole pieces, each a MESSAGE of its own, that join to the typed line.
    QTRY_COMPARE_WITH_TIMEOUT(
        [&] {
            QString joined;
            for (const Delivered &d : m_pair.alice->game.peerMessages())
                joined += d.data;
            return joined;
        }(),
        text, kWait);
    const QList<Delivered> got = m_pair.alice->game.peerMessages();
    QVERIFY(got.size() >= 3);
    for (const Delivered &d : got) {
        QCOMPARE(d.key, QStringLiteral("MESSAGE"));
        QCOMPARE(d.nick, QStringLiteral("bob"));
        QVERIFY(!d.data.contains(QChar(0xFFFD)));
    }
}

void TstWeechatPair::fifthMessageWaitsAndTheLoopStaysFree()
{
    m_bob->game.setHolding(true);
    for (int i = 1; i <= 5; ++i)
        QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                          QStringLiteral("m%1").arg(i)));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.heldCount(), 4, kWait);
    // The script has the fifth and keeps it: the status comes after it arrived.
    QStringList status;
    QTRY_VERIFY_WITH_TIMEOUT((status = m_bob->status())
                                 .contains(QStringLiteral("delivery queue: 1 waiting, 4 "
                                                          "buffer(s) busy")),
                             kWait);
    QCOMPARE(m_bob->game.delivered().size(), 4);

    // Four acknowledgements outstanding, and WeeChat's loop still answers at once: a command
    // line is acknowledged and a /gridwick status printed.
    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/ctcp alice GRK MESSAGE")));
    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/ctcp alice GRD while held")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
    QVERIFY(!m_bob->status().isEmpty());

    QCOMPARE(m_bob->game.latestHeldBuffer(), 4);
    m_bob->game.releaseLatest();
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.delivered().size(), 5, kWait);
    QCOMPARE(
        m_bob->game.delivered().last(),
        (Delivered{4, QStringLiteral("alice"), QStringLiteral("MESSAGE"), QStringLiteral("m5")}));
    m_bob->game.releaseAll();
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
    for (const QString &door : {QStringLiteral("open"), QStringLiteral("closed")}) {
        m_bob->game.clear();
        QVERIFY(m_bob->game.sendCommand(QStringLiteral("/%grwdoor = ") + door));
        QVERIFY(m_bob->game.sendCommand(QStringLiteral("/grwNICK")));
        QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.delivered().size(), 1, kWait);
        const Delivered d = m_bob->game.delivered().first();
        QCOMPARE(d, (Delivered{d.buffer, QStringLiteral("bob"), QStringLiteral("NICK"),
                               QStringLiteral("bob")}));
    }
}

void TstWeechatPair::nickChangeToldToTheGame()
{
    QVERIFY(
        m_bob->command(QStringLiteral("/nick bobby"), nullptr, QStringLiteral("irc.server.gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().value(0).data, QStringLiteral("bobby"),
                              kWait);
    // Messages to the new nick are ours; the answer to "/grwNICK" is the new nick.
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bobby"), QStringLiteral("GAME"),
                                      QStringLiteral("BSL")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first().data, QStringLiteral("BSL"));
    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().size(), 2, kWait);
    QCOMPARE(m_bob->game.nickMessages().value(1).data, QStringLiteral("bobby"));

    QVERIFY(m_bob->command(QStringLiteral("/nick bob"), nullptr, QStringLiteral("irc.server.gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().size(), 3, kWait);
    QCOMPARE(m_bob->game.nickMessages().value(2).data, QStringLiteral("bob"));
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
    const int before = int(m_bob->logs().count(QStringLiteral("door closed: message")));
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                      QStringLiteral("after the end")));
    // The drop is reported; only then is the game's silence telling.
    QVERIFY(m_bob->waitForLog(QStringLiteral("door closed: message MESSAGE from alice"), kWait,
                              before + 1));
    QCOMPARE(m_bob->game.peerMessages().size(), 0);

    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/%grwdoor = alice")));
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"),
                                      QStringLiteral("TSC")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first().data, QStringLiteral("TSC"));
}

void TstWeechatPair::refusedLinesSendNothing_data()
{
    QTest::addColumn<QStringList>("lines");
    const QString nul(QChar(0));
    const QString soh(QChar(1));
    QTest::newRow("CR in a key line") << QStringList{QStringLiteral("/ctcp alice GRK MESS\rAGE"),
                                                     QStringLiteral("/ctcp alice GRD x")};
    QTest::newRow("CR LF smuggling a command")
        << QStringList{QStringLiteral("/ctcp alice GRK MESSAGE"),
                       QStringLiteral("/ctcp alice GRD hi\r\nQUIT :gone")};
    QTest::newRow("LF smuggling a WeeChat command") << QStringList{
        QStringLiteral("/ctcp alice GRK MESSAGE"), QStringLiteral("/ctcp alice GRD hi\n/quit")};
    QTest::newRow("NUL in a data line")
        << QStringList{QStringLiteral("/ctcp alice GRK MESSAGE"),
                       QStringLiteral("/ctcp alice GRD a") + nul + QStringLiteral("b")};
    QTest::newRow("\\x01 in data")
        << QStringList{QStringLiteral("/ctcp alice GRK MESSAGE"),
                       QStringLiteral("/ctcp alice GRD ") + soh + QStringLiteral("VERSION") + soh};
    QTest::newRow("empty nick") << QStringList{QStringLiteral("/ctcp  GRK GAME"),
                                               QStringLiteral("/ctcp  GRD TSC")};
    QTest::newRow("a channel for a nick") << QStringList{QStringLiteral("/ctcp #games GRK GAME"),
                                                         QStringLiteral("/ctcp #games GRD TSC")};
    QTest::newRow("a command for a nick")
        << QStringList{QStringLiteral("/ctcp /quit GRK GAME"), QStringLiteral("/ctcp /quit GRD x")};
    QTest::newRow("data too long for a move")
        << QStringList{QStringLiteral("/ctcp alice GRK GAME"),
                       QStringLiteral("/ctcp alice GRD ") + QString(600, QLatin1Char('x'))};
    QTest::newRow("data without its key") << QStringList{QStringLiteral("/ctcp alice GRD TSC")};
    QTest::newRow("unknown line") << QStringList{QStringLiteral("/quit")};
}

void TstWeechatPair::refusedLinesSendNothing()
{
    QFETCH(QStringList, lines);
    for (const QString &line : std::as_const(lines))
        QVERIFY2(m_bob->game.sendCommand(line), qPrintable(line)); // acknowledged all the same
    // A good message after them: it comes after anything they could have sent.
    QVERIFY(sendPair(m_bob->game, QStringLiteral("alice"), QStringLiteral("MESSAGE"),
                     QStringLiteral("sentinel")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_pair.alice->game.peerMessages().first().data, QStringLiteral("sentinel"));
    QVERIFY(m_bob->isRunning());
}

void TstWeechatPair::pairsWaitWhileDisconnected()
{
    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw")));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_bob->status().contains(QStringLiteral("IRC server: gw, disconnected (no IRC server "
                                                "connected)")),
        kWait);
    for (const QString &line :
         {QStringLiteral("/ctcp alice GRK GAME"), QStringLiteral("/ctcp alice GRK MESSAGE"),
          QStringLiteral("/ctcp alice GRD typed offline"), QStringLiteral("/ctcp alice GRD START"),
          QStringLiteral("/ctcp alice GRK GAME"), QStringLiteral("/ctcp alice GRD MSC")})
        QVERIFY(m_bob->game.sendCommand(line));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_bob->status().contains(QStringLiteral("queued pairs (waiting for IRC): 3")), kWait);
    QCOMPARE(m_pair.alice->game.peerMessages().size(), 0);

    QVERIFY(m_bob->command(QStringLiteral("/connect gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 3, kWait);
    // The moves went ahead of the chat queued before them, in their own order.
    const QList<Delivered> got = m_pair.alice->game.peerMessages();
    QCOMPARE(got[0], (Delivered{got[0].buffer, QStringLiteral("bob"), QStringLiteral("GAME"),
                                QStringLiteral("START")}));
    QCOMPARE(got[1], (Delivered{got[1].buffer, QStringLiteral("bob"), QStringLiteral("GAME"),
                                QStringLiteral("MSC")}));
    QCOMPARE(got[2], (Delivered{got[2].buffer, QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                QStringLiteral("typed offline")}));
    // Registering again told the game its nick.
    QTRY_VERIFY_WITH_TIMEOUT(!m_bob->game.nickMessages().isEmpty(), kWait);
    QVERIFY(m_bob->status().contains(QStringLiteral("queued pairs (waiting for IRC): 0")));
}

void TstWeechatPair::pairCutOffInWeechatsQueueGoesAgainWhole()
{
    // WeeChat's anti-flood at its longest holds every data line in WeeChat's own queue.
    // The FIFO and the link are read in no fixed order: the pairs go only once WeeChat has
    // taken the option.
    const QString changed(
        QStringLiteral("Option changed: irc.server.gw.anti_flood_prio_high = 60"));
    const int before = int(m_bob->logs().count(changed));
    QVERIFY(m_bob->command(QStringLiteral("/set irc.server.gw.anti_flood_prio_high 60")));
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
    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw")));
    QVERIFY(m_bob->waitForLog(QStringLiteral("MESSAGE to alice cut off by the disconnect"), kWait));
    QVERIFY(m_bob->command(QStringLiteral("/set irc.server.gw.anti_flood_prio_high 0")));
    QVERIFY(m_bob->command(QStringLiteral("/connect gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 3, kWait);
    QStringList got;
    for (const Delivered &d : m_pair.alice->game.peerMessages())
        got << d.key + QLatin1Char(' ') + d.data;
    QCOMPARE(got, (QStringList{QStringLiteral("MESSAGE q1"), QStringLiteral("MESSAGE q2"),
                               QStringLiteral("MESSAGE q3")}));
    QVERIFY(m_bob->command(QStringLiteral("/unset irc.server.gw.anti_flood_prio_high")));
}

void TstWeechatPair::twoServersNeedTheOption()
{
    QVERIFY(
        m_bob->command(QStringLiteral("/server add gw2 127.0.0.1/%1").arg(m_pair.server->port())));
    QVERIFY(m_bob->command(QStringLiteral("/set irc.server.gw2.nicks bobtwo")));
    QVERIFY(m_bob->command(QStringLiteral("/connect gw2")));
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

    QVERIFY(m_bob->command(QStringLiteral("/set plugins.var.python.gridwick.server gw")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_pair.alice->game.peerMessages().first(),
             (Delivered{m_pair.alice->game.peerMessages().first().buffer, QStringLiteral("bob"),
                        QStringLiteral("GAME"), QStringLiteral("TSR")}));
    // Sent on gw, as bob, and not on gw2.
    QVERIFY(!m_bob->logs().contains(QStringLiteral("bobtwo asks")));

    QVERIFY(m_bob->command(QStringLiteral("/disconnect gw2")));
    QVERIFY(m_bob->command(QStringLiteral("/set plugins.var.python.gridwick.server \"\"")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->status().contains(QStringLiteral("IRC server: gw, connected")),
                             kWait);
}

void TstWeechatPair::strangersLinesAreDroppedVisibly()
{
    // Half a message with colour codes in its key, replaced by a newer key: the report shows
    // the codes, it does not let WeeChat colour anything.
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
    // Another client's Latin-1 is read as Latin-1, part by part.
    m_carol->sendLine("PRIVMSG bob :\x01GRK MESSAGE\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD Gr\xfc\xdf"
                      "e\x01");
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 2, kWait);
    QCOMPARE(m_bob->game.peerMessages().last().data, QStringLiteral("Grüße"));
    m_carol->sendLine("PRIVMSG bob :\x01GRD lone\x01");
    QVERIFY(m_bob->waitForLog(QStringLiteral("data from carol!"), kWait));
    // A session request shows one short line in the server buffer.
    m_carol->sendLine("PRIVMSG bob :\x01GRK REQUESTS\x01");
    m_carol->sendLine("PRIVMSG bob :\x01GRD carol\x01");
    QVERIFY(m_bob->waitForLog(QStringLiteral("carol asks for a game session"), kWait));
    QVERIFY(m_bob->log(QStringLiteral("irc.server.gw.weechatlog"))
                .contains(QStringLiteral("carol asks for a game session")));
    // The script says so before it delivers the request, whose pokes may still be on their way.
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 3, kWait);
    QCOMPARE(m_bob->game.peerMessages().last().key, QStringLiteral("REQUESTS"));
}

void TstWeechatPair::gameCtcpsNeverShowInWeechat()
{
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                      QStringLiteral("last one")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    // Plain lines from alice's and carol's nicks after every CTCP of this run: once they show,
    // anything the game's CTCPs made WeeChat print would show before them.
    m_carol->sendLine("PRIVMSG bob :a plain line from carol");
    QVERIFY(m_bob->waitForLog(QStringLiteral("a plain line from carol"), kWait));
    // WeeChat's own lines only: the script's reports and status name the words on purpose.
    QStringList shown;
    for (const QString &line : m_bob->logs().split(QLatin1Char('\n'))) {
        if (!line.contains(QStringLiteral("gridwick")))
            shown << line;
    }
    const QString all = shown.join(QLatin1Char('\n'));
    QVERIFY(all.contains(QStringLiteral("a plain line from carol")));
    for (const QString &word : {QStringLiteral("GRK"), QStringLiteral("GRD"),
                                QStringLiteral("CTCP"), QStringLiteral("typed meanwhile"),
                                QStringLiteral("hello there"), QStringLiteral("last one")})
        QVERIFY2(!all.contains(word), qPrintable(word));
    // No CTCP reply reached anyone either: carol would see a NOTICE.
    // Nor did WeeChat open a private buffer for alice, whose every line was the game's.
    QVERIFY(m_bob->log(QStringLiteral("irc.gw.carol.weechatlog"))
                .contains(QStringLiteral("a plain line from carol")));
    QVERIFY(m_bob->log(QStringLiteral("irc.gw.alice.weechatlog")).isEmpty());
    for (const QByteArray &line : m_carol->lines())
        QVERIFY2(!line.contains("NOTICE carol"), line.constData());
    QVERIFY(!m_pair.alice->irc.errText().contains(QStringLiteral("NOTICE")));
}

void TstWeechatPair::refusesAServiceAlreadyServed()
{
    // "Grw32" is the stand-in game's own service in this login: the script must not take it.
    QVERIFY(m_bob->command(QStringLiteral("/set plugins.var.python.gridwick.service Grw32")));
    QVERIFY(m_bob->waitForLog(
        QStringLiteral("cannot serve the game's link: service Grw32 is already served"), kWait));
    QVERIFY(m_bob->log(QStringLiteral("core.weechat.weechatlog"))
                .contains(QStringLiteral("service Grw32 is already served")));
    QVERIFY(m_bob->status().contains(QStringLiteral("link: not serving Grw32: service Grw32 is "
                                                    "already served (another gridwick-irc or "
                                                    "gridwick script in this login)")));
    // The game's own service still answers: the refused start removed nothing.
    QString error;
    gwlink::LinkClient probe(m_bob->scope.linkNamespace());
    QVERIFY2(probe.open(QStringLiteral("Grw32"), QStringLiteral("BOARD"), &error),
             qPrintable(error));

    QVERIFY(m_bob->command(QStringLiteral("/set plugins.var.python.gridwick.service mIRC")));
    // The game's old conversation went with the old server; its next poke links again.
    QDeadlineTimer deadline(kWait);
    bool answered = false;
    while (!(answered = m_bob->game.sendCommand(QStringLiteral("/grwNICK"))) &&
           !deadline.hasExpired())
        QTest::qWait(100);
    QVERIFY(answered);
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.nickMessages().first().data, QStringLiteral("bob"));
}

void TstWeechatPair::unloadRemovesTheSocketAndReloadServes()
{
    const QString socket = m_bob->scope.runtimeDir() + QStringLiteral("/gridwick-link/mirc");
    QVERIFY(QFileInfo(socket).exists());
    QVERIFY(m_bob->command(QStringLiteral("/python unload gridwick")));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(socket), kWait);
    QVERIFY(m_bob->command(QStringLiteral("/python load ") + testsupport::weechatScriptPath()));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), kWait);
    QDeadlineTimer deadline(kWait);
    bool answered = false;
    while (!(answered = m_bob->game.sendCommand(QStringLiteral("/grwNICK"))) &&
           !deadline.hasExpired())
        QTest::qWait(100);
    QVERIFY(answered);
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().value(0).data, QStringLiteral("bob"),
                              kWait);
    // Loaded while connected, it plays at once.
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"),
                                      QStringLiteral("MSR")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first().data, QStringLiteral("MSR"));
}

GRIDWICK_TEST_MAIN(TstWeechatPair)
#include "tst_weechat_pair.moc"
