// What reaches the game from the IRC side: the gridwick-irc process against a server the test
// speaks for, beside a stand-in game. Lines the reader drops, senders that are not users and
// pairing by the whole source, each shown on stderr; and, in-process, the bridge's report of
// a delivery that fails while the game's conversations close.

#include "companion/game_bridge.h"
#include "companion/net/irc_client.h"
#include "link/async_link_client.h"
#include "scripted_irc_server.h"
#include "support/standin_game.h"
#include "support/test_main.h"

#include <QLocalSocket>
#include <QTemporaryFile>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>

using testsupport::Delivered;
using testsupport::IrcPlayer;

namespace {

constexpr int kWait = 20000;

// Everything this process writes to stderr meanwhile (the bridge's status lines), to a file.
class CapturedStderr
{
public:
    CapturedStderr()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    ~CapturedStderr() { restore(); }
    QString text()
    {
        std::fflush(stderr);
        QFile file(m_file.fileName());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

void emitPair(IrcClient &client, const QString &source, const QString &key, const QString &data)
{
    Q_EMIT client.ctcpRequestFrom(source, ctcp::Request{QStringLiteral("GRK"), key}, 0);
    Q_EMIT client.ctcpRequestFrom(source, ctcp::Request{QStringLiteral("GRD"), data}, 0);
}

} // namespace

class TstIrcInbound : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void droppedServerLinesReported_data();
    void droppedServerLinesReported();
    void sendersThatAreNotUsers_data();
    void sendersThatAreNotUsers();
    void pairingGoesByWholeSource_data();
    void pairingGoesByWholeSource();
    void failedDeliveryReportsOnlyItsOwnMessage();
    void partnerLeavingIrcDeliversItsEnds();

private:
    // A message from a known user behind the lines under test: once the game has it, bob's
    // gridwick-irc has handled everything sent before it.
    QString sendMarker();
    // Bob's stderr since the test started.
    QString newErr() { return m_bob->irc.errText().mid(m_errBefore); }

    std::unique_ptr<ScriptedIrcServer> m_server;
    std::unique_ptr<IrcPlayer> m_bob;
    qsizetype m_errBefore = 0;
    int m_markers = 0;
};

void TstIrcInbound::initTestCase()
{
    m_server = std::make_unique<ScriptedIrcServer>();
    m_bob = std::make_unique<IrcPlayer>(QStringLiteral("bob"));
    QString error;
    QVERIFY2(m_bob->start(QStringLiteral("127.0.0.1:%1").arg(m_server->port()),
                          testsupport::fastPacing(), &error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(m_server->has(QStringLiteral("USER")), kWait);
    m_server->send(":irc.test 001 bob :Welcome");
    m_server->send(":irc.test 005 bob NICKLEN=9 CHANTYPES=# :are supported by this server");
    m_server->send(":irc.test 376 bob :End of MOTD");
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.nickMessages().size(), 1, kWait);
}

void TstIrcInbound::init()
{
    m_bob->game.clear();
    m_errBefore = m_bob->irc.errText().size();
}

QString TstIrcInbound::sendMarker()
{
    const QString data = QStringLiteral("marker %1").arg(++m_markers);
    m_server->send(":alice!a@alice.example PRIVMSG bob :\x01GRK MESSAGE\x01");
    m_server->send(":alice!a@alice.example PRIVMSG bob :\x01GRD " + data.toUtf8() + '\x01');
    return data;
}

void TstIrcInbound::droppedServerLinesReported_data()
{
    QTest::addColumn<QByteArrayList>("lines"); // sent as they are, CR LF added
    QTest::addColumn<QString>("report");

    const QByteArray key = ":eve!e@eve.example PRIVMSG bob :\x01GRK GAME\x01";
    const QByteArray data = ":eve!e@eve.example PRIVMSG bob :\x01GRD TSC\x01";
    // The reader's bound is 8191 bytes of tags and 512 of the rest.
    QTest::newRow("over the reader's bound")
        << QByteArrayList{key, ":eve!e@eve.example PRIVMSG bob :\x01GRD " + QByteArray(9000, 'x') +
                                   '\x01'}
        << QStringLiteral("a line from the server longer than 8703 bytes dropped");
    QTest::newRow("NUL inside") << QByteArrayList{key, QByteArray(data).insert(40, '\0')}
                                << QStringLiteral("a line from the server holding a NUL dropped");
    QTest::newRow("CR inside") << QByteArrayList{key, QByteArray(data).insert(40, '\r')}
                               << QStringLiteral("a line from the server holding a CR dropped");
}

void TstIrcInbound::droppedServerLinesReported()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(QString, report);
    for (const QByteArray &line : std::as_const(lines))
        m_server->send(line);
    const QString marker = sendMarker();
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    // Only the marker: eve's key never found its data.
    QCOMPARE(m_bob->game.peerMessages().first().data, marker);
    QTRY_VERIFY_WITH_TIMEOUT(newErr().contains(report), kWait);
    QCOMPARE(newErr().count(report), 1);
}

void TstIrcInbound::sendersThatAreNotUsers_data()
{
    QTest::addColumn<QByteArray>("prefix"); // before "PRIVMSG"
    QTest::addColumn<QString>("shown");     // how the sender is named on stderr

    QTest::newRow("a server") << QByteArray(":irc.test ") << QStringLiteral("\"irc.test\"");
    QTest::newRow("no prefix") << QByteArray() << QStringLiteral("no sender");
    QTest::newRow("empty nick") << QByteArray(":!u@h ") << QStringLiteral("\"!u@h\"");
    QTest::newRow("a control character in the nick") << QByteArray(":a\x01"
                                                                   "b!u@h ")
                                                     << QStringLiteral("\"a\\x01b!u@h\"");
    QTest::newRow("ESC in the nick")
        << QByteArray(":a\x1b[2Jb!u@h ") << QStringLiteral("\"a\\x1b[2Jb!u@h\"");
    QTest::newRow("400 characters")
        << ":" + QByteArray(400, 'a') + "!u@h " << QStringLiteral("\"") + QString(20, u'a');
    QTest::newRow("past the server's NICKLEN of 9")
        << QByteArray(":abcdefghij!u@h ") << QStringLiteral("\"abcdefghij!u@h\"");
}

void TstIrcInbound::sendersThatAreNotUsers()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QString, shown);
    m_server->send(prefix + "PRIVMSG bob :\x01GRK GAME\x01");
    m_server->send(prefix + "PRIVMSG bob :\x01GRD INJECTED\x01");
    const QString marker = sendMarker();
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), 1, kWait);
    QCOMPARE(m_bob->game.peerMessages().first().data, marker);
    QCOMPARE(m_bob->game.peerMessages().first().nick, QStringLiteral("alice"));
    QTRY_VERIFY_WITH_TIMEOUT(newErr().contains(QStringLiteral("GRD from ") + shown), kWait);
    QVERIFY2(newErr().contains(QStringLiteral("GRK from ") + shown), qPrintable(newErr()));
    QCOMPARE(newErr().count(QStringLiteral("not a user's nick")), 2);
    QVERIFY(!newErr().contains(QChar(0x1b)));
}

void TstIrcInbound::pairingGoesByWholeSource_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QStringList>("delivered"); // "nick:key:data", before the marker
    QTest::addColumn<QString>("report");        // empty: none expected

    // We join no channel, so we see neither of these two users quit or change nick.
    QTest::newRow("a new user under the nick of one who quit")
        << QByteArrayList{":peer!p@one.example PRIVMSG bob :\x01GRK GAME\x01",
                          ":peer!x@two.example PRIVMSG bob :\x01GRD INJECTED\x01"}
        << QStringList() << QStringLiteral("data from peer!x@two.example without a key: dropped");
    QTest::newRow("a user who took the nick the first one changed")
        << QByteArrayList{":peer!p@one.example PRIVMSG bob :\x01GRK GAME\x01",
                          ":peer2!p@one.example PRIVMSG bob :\x01GRK MESSAGE\x01",
                          ":peer!q@three.example PRIVMSG bob :\x01GRD INJECTED\x01",
                          ":peer2!p@one.example PRIVMSG bob :\x01GRD hello\x01"}
        << QStringList{QStringLiteral("peer2:MESSAGE:hello")}
        << QStringLiteral("data from peer!q@three.example without a key: dropped");
    QTest::newRow("the same source pairs")
        << QByteArrayList{":peer!p@one.example PRIVMSG bob :\x01GRK GAME\x01",
                          ":peer!p@one.example PRIVMSG bob :\x01GRD TSC\x01"}
        << QStringList{QStringLiteral("peer:GAME:TSC")} << QString();
}

void TstIrcInbound::pairingGoesByWholeSource()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(QStringList, delivered);
    QFETCH(QString, report);
    for (const QByteArray &line : std::as_const(lines))
        m_server->send(line);
    const QString marker = sendMarker();
    QTRY_COMPARE_WITH_TIMEOUT(m_bob->game.peerMessages().size(), delivered.size() + 1, kWait);
    QStringList got;
    for (const Delivered &d : m_bob->game.peerMessages())
        got << d.nick + u':' + d.key + u':' + d.data;
    QCOMPARE(got, delivered + QStringList{QStringLiteral("alice:MESSAGE:") + marker});
    if (!report.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(newErr().contains(report), kWait);
}

// The game goes away under two conversations at once: buffer 2's delivery fails, the next
// message starts into buffer 1, whose conversation has ended too, and fails there at once;
// the one after it gets through on a new conversation. Only the ones that failed may be
// reported dropped, never the one the game got.
void TstIrcInbound::failedDeliveryReportsOnlyItsOwnMessage()
{
    testsupport::LinkScope scope;
    testsupport::StandinGame game(scope);
    QString error;
    QVERIFY2(game.start(&error), qPrintable(error));
    IrcSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.nick = QStringLiteral("bob");
    IrcClient client(settings); // never started: the test speaks for it
    GameBridge bridge(&client, QStringLiteral("inbound-test"), scope.linkNamespace());
    const inbound::Scheduler &scheduler = bridge.inbound().scheduler();
    CapturedStderr err;
    const QString peer = QStringLiteral("peer!p@peer.example");

    // Buffer 1 sits in a modal box; X goes into buffer 2 and waits for its TAKEN, B and C
    // wait behind it.
    game.setHolding(true);
    emitPair(client, peer, QStringLiteral("K1"), QStringLiteral("m1"));
    QTRY_COMPARE_WITH_TIMEOUT(game.heldCount(), 1, kWait);
    game.setHolding(false);
    // The pokes of a delivery leave at once, so the game stops first: X's pokes wait unread
    // in buffer 2's conversation while the game answers buffer 1's box and stops again, so X
    // is never TAKEN.
    game.freezeNow();
    QVERIFY(game.waitFrozen(kWait));
    emitPair(client, peer, QStringLiteral("KX"), QStringLiteral("x"));
    emitPair(client, peer, QStringLiteral("KB"), QStringLiteral("b"));
    emitPair(client, peer, QStringLiteral("KC"), QStringLiteral("c"));
    game.releaseLatestThenFreeze();
    game.unfreeze();
    QVERIFY(game.waitFrozen(kWait));
    QTRY_VERIFY_WITH_TIMEOUT(!scheduler.busy(1), kWait);
    QVERIFY(scheduler.busy(2));
    QCOMPARE(scheduler.queueLength(), 2);

    // Both conversations end; buffer 1's end is not yet handled when buffer 2's is.
    const QList<gwlink::AsyncLinkClient *> links = bridge.findChildren<gwlink::AsyncLinkClient *>();
    QCOMPARE(links.size(), 2);
    QLocalSocket *first = links[0]->findChild<QLocalSocket *>();
    QVERIFY(first);
    first->abort();
    links[1]->close();

    game.unfreeze();
    QTRY_VERIFY_WITH_TIMEOUT(
        !game.delivered().isEmpty() && game.delivered().last().data == QStringLiteral("c"), kWait);
    // A last one behind C: once it is in, everything said about C has been said.
    emitPair(client, peer, QStringLiteral("KD"), QStringLiteral("d"));
    QTRY_VERIFY_WITH_TIMEOUT(game.delivered().last().data == QStringLiteral("d"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!scheduler.busy(1) && !scheduler.busy(2), kWait);
    const QString said = err.text();
    err.restore();
    QVERIFY2(said.contains(QStringLiteral("did not take message KB")), qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("message KC")), qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("message KD")), qPrintable(said));
    QCOMPARE(scheduler.queueLength(), 0);
}

// In-process, over MONITOR: the door names the partner, the server says it has gone, and the
// game gets the partner's ENDS through its buffers. Opening the door ends the watch.
void TstIrcInbound::partnerLeavingIrcDeliversItsEnds()
{
    testsupport::LinkScope scope;
    testsupport::StandinGame game(scope);
    QString error;
    QVERIFY2(game.start(&error), qPrintable(error));
    ScriptedIrcServer server;
    IrcSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = server.port();
    settings.nick = QStringLiteral("bob");
    settings.burst = 1000;
    settings.lineIntervalMs = 0;
    IrcClient client(settings);
    GameBridge bridge(&client, QStringLiteral("watch-test"), scope.linkNamespace());
    QVERIFY2(bridge.listen(&error), qPrintable(error));
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    server.send(":irc.test 001 bob :Welcome");
    server.send(":irc.test 005 bob MONITOR=100 :are supported by this server");
    server.send(":irc.test 376 bob :End of MOTD");
    QTRY_COMPARE_WITH_TIMEOUT(game.nickMessages().size(), 1, kWait);

    gwlink::AsyncLinkClient command(scope.linkNamespace());
    QVERIFY(command.open(QStringLiteral("watch-test"), QStringLiteral("command"), &error));
    const auto monitorLine = [&](const QString &sign) {
        return QTest::qWaitFor(
            [&] {
                const QList<irc::Message> all = server.messages();
                return std::any_of(all.begin(), all.end(), [&](const irc::Message &m) {
                    return m.command == QLatin1String("MONITOR") &&
                           m.params == QStringList{sign, QStringLiteral("alice")};
                });
            },
            kWait);
    };
    QVERIFY(command.poke(QString(), QStringLiteral("/%grwdoor = alice")));
    QVERIFY(monitorLine(QStringLiteral("+")));
    server.send(":irc.test 730 bob :alice!a@alice.example");
    server.send(":irc.test 731 bob :alice");
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 1, kWait);
    const Delivered ends = game.peerMessages().first();
    QCOMPARE(ends.nick, QStringLiteral("alice"));
    QCOMPARE(ends.key, QStringLiteral("ENDS"));
    QCOMPARE(ends.data, QStringLiteral("alice"));

    QVERIFY(command.poke(QString(), QStringLiteral("/%grwdoor = open")));
    QVERIFY(monitorLine(QStringLiteral("-")));
    server.send(":irc.test 730 bob :alice!a@alice.example");
    server.send(":irc.test 731 bob :alice");
    // A message behind the news: once it is in, the news has been handled.
    server.send(":carol!c@carol.example PRIVMSG bob :\x01GRK MESSAGE\x01");
    server.send(":carol!c@carol.example PRIVMSG bob :\x01GRD after\x01");
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 2, kWait);
    QCOMPARE(game.peerMessages().last().data, QStringLiteral("after"));
}

GRIDWICK_TEST_GUILESS_MAIN(TstIrcInbound)
#include "tst_irc_inbound.moc"
