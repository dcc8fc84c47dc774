// Two players, each a stand-in game beside its own gridwick-irc in a login scope of its own,
// talking over a real ngircd on loopback.

#include "support/link_test_raw.h"
#include "support/ngircd_pair.h"
#include "support/test_main.h"

#include <QTcpSocket>
#include <QtTest>

#include <memory>

using testsupport::Delivered;
using testsupport::IrcPlayer;
using testsupport::NgircdPair;

namespace {

constexpr int kWait = 20000;

} // namespace

class TstIrcPair : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void messageSet_data();
    void messageSet();
    void fifthMessageWaitsForAFreeBuffer();
    void hundredChatPairsArriveInOrder();
    void nickQueryAnsweredWithDoorClosed();
    void closedDoorStopsPeerDelivery();
    void linesRunInTheOrderTheyCame();
    void badLinesAcknowledgedNothingSent_data();
    void badLinesAcknowledgedNothingSent();
    void longChatLineArrivesAsCompletePairs();
    void controlCodesFromAPeerShownVisibly();
    void aKeyIsNotCompletedUnderTheSameNickByAnotherUser();
    void aPeersNickIsRefused();
    void quitsCleanlyOnSignal();
    void partnerWhoseCompanionDiesEndsTheSession();

private:
    // What bob's game received besides the sentinel, after a line under test from alice.
    void sendSentinel(const QString &data);

    NgircdPair m_pair;
    std::unique_ptr<IrcPlayer> m_bob;
};

void TstIrcPair::initTestCase()
{
    if (const QString why = NgircdPair::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QString error;
    QVERIFY2(m_pair.start(&error), qPrintable(error));
    m_bob = m_pair.startPlayer(QStringLiteral("bob"), &error);
    QVERIFY2(m_bob, qPrintable(error));
    m_pair.setBob(m_bob->game, [this] { return m_bob->irc.isRunning(); });
    QVERIFY(NgircdPair::waitRegistered(*m_pair.alice, kWait));
    QVERIFY(NgircdPair::waitRegistered(*m_bob, kWait));
    // Every registration tells the game its nick.
    const Delivered aliceNick{1, QStringLiteral("alice"), QStringLiteral("NICK"),
                              QStringLiteral("alice")};
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.nickMessages().value(0), aliceNick, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().value(0).data, QStringLiteral("bob"),
                              kWait);
}

void TstIrcPair::init()
{
    m_pair.clearGames();
}

void TstIrcPair::cleanup()
{
    QString why;
    QVERIFY2(m_pair.endTest(&why), qPrintable(why));
}

void TstIrcPair::messageSet_data()
{
    NgircdPair::addMessageSetRows();
}

void TstIrcPair::messageSet()
{
    QFETCH(QString, key);
    QFETCH(QString, data);
    QString error;
    QVERIFY2(m_pair.alice->sendMessage(QStringLiteral("bob"), key, data, &error),
             qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    const Delivered atBob = m_bob->game.peerMessages().first();
    QCOMPARE(atBob.nick, QStringLiteral("alice"));
    QCOMPARE(atBob.key, key);
    QCOMPARE(atBob.data, data);

    QVERIFY2(m_bob->sendMessage(QStringLiteral("alice"), key, data, &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.peerMessages().size(), 1, kWait);
    const Delivered atAlice = m_pair.alice->game.peerMessages().first();
    QCOMPARE(atAlice.nick, QStringLiteral("bob"));
    QCOMPARE(atAlice.key, key);
    QCOMPARE(atAlice.data, data);
    // The data item is poked last, after its nick and key.
    const QStringList pokes = m_pair.alice->game.pokes();
    QCOMPARE(pokes.size(), 3);
    QCOMPARE(pokes[0], QStringLiteral("NICK%1=bob").arg(atAlice.buffer));
    QCOMPARE(pokes[1], QStringLiteral("KEY%1=").arg(atAlice.buffer) + key);
    QCOMPARE(pokes[2], QStringLiteral("DATA%1=").arg(atAlice.buffer) + data);
}

void TstIrcPair::fifthMessageWaitsForAFreeBuffer()
{
    // Bob's game sits in a modal box on every message: each buffer stays busy until released.
    m_bob->game.setHolding(true);
    for (int i = 1; i <= 5; ++i)
        QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                          QStringLiteral("m%1").arg(i)));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.heldCount(), 4, kWait);
    QList<Delivered> got = m_bob->game.delivered();
    QCOMPARE(got.size(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(got[i], (Delivered{i + 1, QStringLiteral("alice"), QStringLiteral("MESSAGE"),
                                    QStringLiteral("m%1").arg(i + 1)}));
    // All four busy: the fifth has nowhere to go. Every conversation waits for its handler
    // now, so the proof that it went nowhere else comes at the end, behind a later message.

    // The innermost box closes: its buffer is the one free, and the fifth goes there.
    QCOMPARE(m_bob->game.latestHeldBuffer(), 4);
    m_bob->game.releaseLatest();
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.delivered().size(), 5, kWait);
    QCOMPARE(
        m_bob->game.delivered().last(),
        (Delivered{4, QStringLiteral("alice"), QStringLiteral("MESSAGE"), QStringLiteral("m5")}));
    // A sixth behind them all, sent as the fifth's box closes while the other three stay
    // open: buffer 4 is again the only one that can free, so it goes there whether it reaches
    // bob's gridwick-irc before or after that ACK. (Once every box has closed, which buffer a
    // next message takes depends on which ACKs gridwick-irc has read by then: a handler's
    // return in the game says nothing of that.) Bob delivers in arrival order, one message at
    // a time, so once it is in, everything poked for the five before it is in too.
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.heldCount(), 4, kWait);
    QCOMPARE(m_bob->game.latestHeldBuffer(), 4);
    m_bob->game.releaseLatest();
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                      QStringLiteral("m6")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.delivered().size(), 6, kWait);
    QCOMPARE(
        m_bob->game.delivered().last(),
        (Delivered{4, QStringLiteral("alice"), QStringLiteral("MESSAGE"), QStringLiteral("m6")}));
    m_bob->game.releaseAll();
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.heldCount(), 0, kWait);

    // Each message's three pokes came together, in arrival order, never interleaved, and
    // none went anywhere before its buffer was free.
    const QStringList pokes = m_bob->game.pokes();
    QCOMPARE(pokes.size(), 18);
    for (int i = 0; i < 6; ++i) {
        const int n = i < 4 ? i + 1 : 4;
        QCOMPARE(pokes[3 * i], QStringLiteral("NICK%1=alice").arg(n));
        QCOMPARE(pokes[3 * i + 1], QStringLiteral("KEY%1=MESSAGE").arg(n));
        QCOMPARE(pokes[3 * i + 2], QStringLiteral("DATA%1=m%2").arg(n).arg(i + 1));
    }
}

void TstIrcPair::hundredChatPairsArriveInOrder()
{
    QStringList sent;
    for (int i = 0; i < 100; ++i) {
        sent << QStringLiteral("chat line %1").arg(i);
        QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                          sent.last()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 100, kWait);
    QStringList got;
    for (const Delivered &d : m_bob->game.peerMessages()) {
        QCOMPARE(d.nick, QStringLiteral("alice"));
        QCOMPARE(d.key, QStringLiteral("MESSAGE"));
        got << d.data;
    }
    QCOMPARE(got, sent);
}

void TstIrcPair::nickQueryAnsweredWithDoorClosed()
{
    QVERIFY(m_pair.alice->game.sendCommand(QStringLiteral("/%grwdoor = closed")));
    QVERIFY(m_pair.alice->game.sendCommand(QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(m_pair.alice->game.delivered().size(), 1, kWait);
    QCOMPARE(m_pair.alice->game.delivered().first().nick, QStringLiteral("alice"));
    QCOMPARE(m_pair.alice->game.delivered().first().key, QStringLiteral("NICK"));
    QCOMPARE(m_pair.alice->game.delivered().first().data, QStringLiteral("alice"));
}

void TstIrcPair::closedDoorStopsPeerDelivery()
{
    const int before = m_bob->irc.errCount(QStringLiteral("door closed"));
    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/%grwdoor = closed")));
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                      QStringLiteral("not for a game that has gone")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->irc.errCount(QStringLiteral("door closed")) > before, kWait);

    // Open, empty or a nick: everything is delivered again (the game filters senders). The
    // first message after opening also shows that the one before never arrived.
    const QStringList doors = {QStringLiteral("open"), QString(), QStringLiteral("alice"),
                               QStringLiteral("someone")};
    for (const QString &door : doors) {
        QVERIFY(m_bob->game.sendCommand(QStringLiteral("/%grwdoor = ") + door));
        QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                          QStringLiteral("door ") + door));
        QTRY_VERIFY_WITH_TIMEOUT(!m_bob->game.delivered().isEmpty(), kWait);
        QCOMPARE(m_bob->game.delivered().size(), 1);
        QCOMPARE(m_bob->game.delivered().first().data, QStringLiteral("door ") + door);
        m_bob->game.clear();
    }
}

// A CTCP line may run at once, before its acknowledgement, but never ahead of a line that came
// before it: here the door closes between a key line and its data line, all three in one write,
// so the key is dropped with the closing and the data line finds no key.
void TstIrcPair::linesRunInTheOrderTheyCame()
{
    using gwlink::Op;
    testsupport::RawLinkSocket link;
    QString error;
    QVERIFY2(link.connectTo(m_pair.alice->scope.linkNamespace(), QStringLiteral("mIRC"), &error),
             qPrintable(error));
    const QStringList lines = {QStringLiteral("/ctcp bob GRK MESSAGE"),
                               QStringLiteral("/%grwdoor = closed"),
                               QStringLiteral("/ctcp bob GRD lost with the key")};
    QByteArray bytes =
        testsupport::frameBytes(Op::Connect, 1, {QStringLiteral("1"), QStringLiteral("command")});
    for (int i = 0; i < lines.size(); ++i)
        bytes += testsupport::frameBytes(Op::Poke, quint32(i + 2), {QString(), lines[i]});
    const int dropped = m_pair.alice->irc.errCount(QStringLiteral("key MESSAGE to bob dropped"));
    QVERIFY(link.send(bytes));
    for (quint32 seq = 1; seq <= 4; ++seq) {
        std::optional<gwlink::Frame> ack = link.readFrame(std::chrono::milliseconds(kWait));
        QVERIFY(ack);
        if (ack->op == Op::Taken)
            QVERIFY((ack = link.readFrame(std::chrono::milliseconds(kWait))));
        QCOMPARE(ack->op, Op::Ack);
        QCOMPARE(ack->seq, seq);
    }
    QTRY_COMPARE_WITH_TIMEOUT(
        m_pair.alice->irc.errCount(QStringLiteral("key MESSAGE to bob dropped")), dropped + 1,
        kWait);
    // A pair behind them arrives alone: the data line above sent nothing.
    sendSentinel(QStringLiteral("after the door"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_bob->game.delivered().isEmpty(), kWait);
    QCOMPARE(m_bob->game.delivered().size(), 1);
    QCOMPARE(m_bob->game.delivered().first().data, QStringLiteral("after the door"));
}

void TstIrcPair::sendSentinel(const QString &data)
{
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"), data));
}

void TstIrcPair::badLinesAcknowledgedNothingSent_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("said"); // the words of alice's refusal on stderr
    const QString nul(QChar(0));
    const QString soh(QChar(1));
    QTest::newRow("CR in a key line")
        << QStringList{QStringLiteral("/ctcp bob GRK MESS\rAGE"), QStringLiteral("/ctcp bob GRD x")}
        << QStringLiteral("CR in the command line");
    QTest::newRow("LF in a data line") << QStringList{QStringLiteral("/ctcp bob GRK MESSAGE"),
                                                      QStringLiteral("/ctcp bob GRD a\nb")}
                                       << QStringLiteral("LF in the command line");
    QTest::newRow("CR LF smuggling a command")
        << QStringList{QStringLiteral("/ctcp bob GRK MESSAGE"),
                       QStringLiteral("/ctcp bob GRD hi\r\nQUIT :gone")}
        << QStringLiteral("CR in the command line");
    QTest::newRow("NUL in a data line")
        << QStringList{QStringLiteral("/ctcp bob GRK MESSAGE"),
                       QStringLiteral("/ctcp bob GRD a") + nul + QStringLiteral("b")}
        << QStringLiteral("NUL in the command line");
    QTest::newRow("\\x01 in data")
        << QStringList{QStringLiteral("/ctcp bob GRK MESSAGE"),
                       QStringLiteral("/ctcp bob GRD ") + soh + QStringLiteral("VERSION") + soh}
        << QStringLiteral("\\x01 in the GRD text for bob");
    QTest::newRow("\\x01 in a key")
        << QStringList{QStringLiteral("/ctcp bob GRK MES") + soh + QStringLiteral("SAGE"),
                       QStringLiteral("/ctcp bob GRD x")}
        << QStringLiteral("\\x01 in the GRK text for bob");
    QTest::newRow("empty nick (session over)")
        << QStringList{QStringLiteral("/ctcp  GRK GAME"), QStringLiteral("/ctcp  GRD TSC")}
        << QStringLiteral("no nick to send the CTCP to");
    QTest::newRow("a channel for a nick") << QStringList{QStringLiteral("/ctcp #games GRK GAME"),
                                                         QStringLiteral("/ctcp #games GRD TSC")}
                                          << QStringLiteral("not a valid nick: \"#games\"");
    QTest::newRow("two targets") << QStringList{QStringLiteral("/ctcp bob,carol GRK GAME"),
                                                QStringLiteral("/ctcp bob,carol GRD TSC")}
                                 << QStringLiteral("not a valid nick: \"bob,carol\"");
    QTest::newRow("nick starting with a digit")
        << QStringList{QStringLiteral("/ctcp 9bob GRK GAME"), QStringLiteral("/ctcp 9bob GRD TSC")}
        << QStringLiteral("not a valid nick: \"9bob\"");
    QTest::newRow("a data line without its key")
        << QStringList{QStringLiteral("/ctcp bob GRD x")}
        << QStringLiteral("data line to bob without its key line: not sent");
    // A sender nested inside another's pair: its refused key must not let its data line
    // complete the outer key.
    QTest::newRow("refused key inside another pair")
        << QStringList{QStringLiteral("/ctcp bob GRK GAME"),
                       QStringLiteral("/ctcp bob GRK MESS\nAGE"),
                       QStringLiteral("/ctcp bob GRD inner"),
                       QStringLiteral("/ctcp bob GRD ") + nul}
        << QStringLiteral("LF in the command line");
    QTest::newRow("no CTCP word") << QStringList{QStringLiteral("/ctcp bob")}
                                  << QStringLiteral("no CTCP word for bob");
    QTest::newRow("unknown command")
        << QStringList{QStringLiteral("/msg bob hello")}
        << QStringLiteral("unknown command line, nothing sent: /msg bob hello");
    QTest::newRow("raw IRC") << QStringList{QStringLiteral("PRIVMSG bob :hello")}
                             << QStringLiteral(
                                    "unknown command line, nothing sent: PRIVMSG bob :hello");
    QTest::newRow("empty line") << QStringList{QString()}
                                << QStringLiteral("unknown command line, nothing sent: ");
}

void TstIrcPair::badLinesAcknowledgedNothingSent()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, said);
    const qsizetype errBefore = m_pair.alice->irc.errText().size();
    for (const QString &line : lines) {
        QString error;
        // Acknowledged: "received", whatever becomes of the line.
        QVERIFY2(m_pair.alice->game.sendCommand(line, &error), qPrintable(error));
    }
    sendSentinel(QStringLiteral("sentinel"));
    // Bob's side delivers in arrival order: anything that went out before the sentinel is in
    // the game before it.
    QTRY_VERIFY_WITH_TIMEOUT(!m_bob->game.peerMessages().isEmpty() &&
                                 m_bob->game.peerMessages().last().data ==
                                     QStringLiteral("sentinel"),
                             kWait);
    QCOMPARE(m_bob->game.peerMessages().size(), 1);
    QCOMPARE(m_bob->game.peerMessages().first().key, QStringLiteral("MESSAGE"));
    // ... and alice's side said why on stderr, before it sent the sentinel; that pipe is read
    // apart from bob's delivery, so its line may reach us later.
    QTRY_VERIFY2_WITH_TIMEOUT(m_pair.alice->irc.errText().mid(errBefore).contains(said),
                              qPrintable(m_pair.alice->irc.errText().mid(errBefore)), kWait);
    QVERIFY(m_pair.alice->irc.isRunning());
    QVERIFY(m_bob->irc.isRunning());
}

void TstIrcPair::longChatLineArrivesAsCompletePairs()
{
    QString line;
    while (line.toUtf8().size() < 2000)
        line += QStringLiteral("Grüße aus Köln, 日本語のテキスト, and plain words ");
    QVERIFY(m_pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"), line));
    QTRY_COMPARE_WITH_TIMEOUT(testsupport::dataOf(m_bob->game.peerMessages()).join(QString()), line,
                              kWait);
    const QList<Delivered> pieces = m_bob->game.peerMessages();
    QVERIFY(pieces.size() >= 4);
    for (const Delivered &d : pieces) {
        QCOMPARE(d.nick, QStringLiteral("alice"));
        QCOMPARE(d.key, QStringLiteral("MESSAGE"));
        QVERIFY(!d.data.isEmpty());
        QVERIFY(!d.data.contains(QChar::ReplacementCharacter));
    }
}

void TstIrcPair::controlCodesFromAPeerShownVisibly()
{
    // Any user on the network can send us requests; what they hold must not reach the
    // terminal that shows gridwick-irc's stderr as control codes.
    testsupport::RawIrcClient eve(QStringLiteral("eve"));
    QString error;
    QVERIFY2(eve.connectAndRegister(m_pair.server->port(), &error), qPrintable(error));
    eve.sendLine("PRIVMSG bob :\x01GRK \x1b]0;owned\x07\x1b[2J\x01");
    eve.sendLine("PRIVMSG bob :\x01GRK GAME\x01");
    const QString shown = QStringLiteral("\\x1b]0;owned\\x07\\x1b[2J");
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->irc.errText().contains(shown), kWait);
    const QString err = m_bob->irc.errText();
    QVERIFY(!err.contains(QChar(0x1b)));
    QVERIFY(!err.contains(QChar(0x07)));
    eve.quit();
}

void TstIrcPair::aKeyIsNotCompletedUnderTheSameNickByAnotherUser()
{
    // peer sends a key and quits; bob's gridwick-irc, in no channel with it, never sees the
    // QUIT.
    testsupport::RawIrcClient peer(QStringLiteral("peer"));
    QString error;
    QVERIFY2(peer.connectAndRegister(m_pair.server->port(), &error), qPrintable(error));
    peer.sendLine("PRIVMSG bob :\x01GRK GAME\x01");
    peer.quit();

    // Someone else (another user name) takes the nick peer and sends data.
    QTcpSocket other;
    other.connectToHost(QHostAddress::LocalHost, m_pair.server->port());
    QVERIFY(other.waitForConnected(kWait));
    other.write("NICK peer\r\nUSER intruder 0 * :someone else\r\n");
    QByteArray seen;
    QTRY_VERIFY_WITH_TIMEOUT((seen += other.readAll()).contains(" 001 peer "), kWait);
    other.write("PRIVMSG bob :\x01GRD INJECTED\x01\r\n");

    // Bob says it dropped that data (and so did not join it to peer's key).
    const QRegularExpression dropped(
        QStringLiteral("data from peer!\\S*intruder@\\S+ without a key: dropped"));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->irc.errText().contains(dropped), kWait);
    QVERIFY(m_bob->game.peerMessages().isEmpty());
    other.write("QUIT :done\r\n");
    other.waitForDisconnected(kWait);
}

void TstIrcPair::aPeersNickIsRefused()
{
    // Any user may send the pair that the game would take as its own nick: bob's gridwick-irc
    // refuses it, and delivers eve's next message (and its own nick, when asked) as usual.
    testsupport::RawIrcClient eve(QStringLiteral("eve"));
    QString error;
    QVERIFY2(eve.connectAndRegister(m_pair.server->port(), &error), qPrintable(error));
    eve.sendLine("PRIVMSG bob :\x01GRK NICK\x01");
    eve.sendLine("PRIVMSG bob :\x01GRD eve\x01");
    eve.sendLine("PRIVMSG bob :\x01GRK MESSAGE\x01");
    eve.sendLine("PRIVMSG bob :\x01GRD after\x01");
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first().key, QStringLiteral("MESSAGE"));
    // (Its stderr may reach us after the game's delivery.)
    QTRY_COMPARE_WITH_TIMEOUT(
        m_bob->irc.errCount(QStringLiteral("gridwick-irc: key NICK from eve refused: only this "
                                           "IRC client tells the game its nick\n")),
        1, kWait);
    QVERIFY(m_bob->game.nickMessages().isEmpty());
    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.nickMessages().first().data, QStringLiteral("bob"));
    eve.quit();
}

void TstIrcPair::quitsCleanlyOnSignal()
{
    // A third player of its own, so the pair above stays up for the other tests.
    IrcPlayer carol(QStringLiteral("carol"));
    QString error;
    QVERIFY2(carol.start(m_pair.server->address(), testsupport::fastPacing(), &error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(carol.registered(), kWait);
    QCOMPARE(carol.irc.stop(), 0);
    QVERIFY(carol.irc.errText().contains(QStringLiteral("quitting (SIGTERM)")));
    // The server saw our QUIT with its message, not a dropped connection.
    QTRY_VERIFY_WITH_TIMEOUT(m_pair.server->heardQuit(QStringLiteral("carol")), kWait);
}

// The partner's gridwick-irc is killed mid-session: the other game gets an ENDS from it, as
// if it had sent one, once ngircd has dropped the nick (ngircd has no MONITOR: ISON, asked
// every 300 ms here).
void TstIrcPair::partnerWhoseCompanionDiesEndsTheSession()
{
    // Players of their own, so the pair above stays up for the other tests.
    IrcPlayer carol(QStringLiteral("carol"));
    IrcPlayer dave(QStringLiteral("dave"));
    QString error;
    QVERIFY2(
        carol.start(m_pair.server->address(),
                    testsupport::fastPacing() +
                        QStringList{QStringLiteral("--watch-interval-ms"), QStringLiteral("300")},
                    &error),
        qPrintable(error));
    QVERIFY2(dave.start(m_pair.server->address(), testsupport::fastPacing(), &error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(carol.registered(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(dave.registered(), kWait);
    QVERIFY(carol.game.sendCommand(QStringLiteral("/%grwdoor = dave")));
    QVERIFY(dave.sendMessage(QStringLiteral("carol"), QStringLiteral("MESSAGE"),
                             QStringLiteral("still here")));
    QTRY_COMPARE_WITH_TIMEOUT(carol.game.peerMessages().size(), 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(carol.irc.errText().contains(QStringLiteral("dave is on IRC")), kWait);
    QCOMPARE(carol.game.peerMessages().first().key, QStringLiteral("MESSAGE"));

    dave.irc.process().kill();
    QVERIFY(dave.irc.process().waitForFinished(kWait));
    const auto endsArrived = [&] {
        const QList<Delivered> got = carol.game.peerMessages();
        return got.size() == 2 && got.last().nick == QLatin1String("dave") &&
               got.last().key == QLatin1String("ENDS") && got.last().data == QLatin1String("dave");
    };
    QVERIFY2(QTest::qWaitFor(endsArrived, kWait), qPrintable(carol.irc.errText()));
    QVERIFY(carol.irc.errText().contains(QStringLiteral("dave has left IRC")));
    QCOMPARE(carol.irc.stop(), 0);
}

GRIDWICK_TEST_GUILESS_MAIN(TstIrcPair)
#include "tst_irc_pair.moc"
