// The asynchronous client: several pokes outstanding, each reported taken, acknowledged or
// failed, and every outstanding poke failed before closed() when the link ends.
#include "link/async_link_client.h"
#include "link/link_client.h"
#include "link/link_frame.h"
#include "support/link_test_server.h"
#include "support/test_main.h"

#include <QProcess>
#include <QSignalSpy>

#include <chrono>
#include <csignal>
#include <thread>

using testsupport::Gate;
using testsupport::ThreadedLinkServer;

namespace {

// Drives an AsyncLinkClient through pokes and checks which signals it emits, in what order and
// with what reason. The client lives on the test's thread, while the server runs on a thread of
// its own or, in one test, in another process that can be frozen and killed. Recorder turns each
// signal into a line of text, and ev() builds the same text for the expected list. Where a test
// needs the moment between taken and acknowledged, a Gate in the server's handler holds the poke
// there until the test opens it. Items and handlers are set before the server starts.
const QString kService = QStringLiteral("Grw32");
const QString kTopic = QStringLiteral("BOARD");

// Everything the client reports, in order, as "signal seq".
class Recorder
{
public:
    // Make it before open(), or the opened signal may be missed. The lambdas capture this, so a
    // Recorder has to stay where it was built.
    explicit Recorder(gwlink::AsyncLinkClient &client)
    {
        QObject::connect(&client, &gwlink::AsyncLinkClient::opened, &client,
                         [this] { m_events.append(QStringLiteral("opened")); });
        QObject::connect(&client, &gwlink::AsyncLinkClient::taken, &client, [this](quint32 seq) {
            m_events.append(QStringLiteral("taken %1").arg(seq));
        });
        QObject::connect(
            &client, &gwlink::AsyncLinkClient::acknowledged, &client,
            [this](quint32 seq) { m_events.append(QStringLiteral("acknowledged %1").arg(seq)); });
        QObject::connect(&client, &gwlink::AsyncLinkClient::failed, &client,
                         [this](quint32 seq, const QString &why) {
                             // The reason is filled in last, so a percent sign in it is not taken
                             // for a place marker. A refused poke 2 reads "failed 2 no such item".
                             m_events.append(QStringLiteral("failed %1 %2").arg(seq).arg(why));
                         });
        QObject::connect(
            &client, &gwlink::AsyncLinkClient::closed, &client,
            [this](const QString &why) { m_events.append(QStringLiteral("closed ") + why); });
    }
    QStringList events() const { return m_events; }
    // Returns the events and empties the list in one step, so that what comes later can be checked
    // apart.
    QStringList take() { return std::exchange(m_events, {}); }
    void clear() { m_events.clear(); }

private:
    QStringList m_events;
};

// Must give the same text as Recorder does: ev("taken", 2) is "taken 2".
QString ev(const char *what, quint32 seq)
{
    return QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(seq);
}

} // namespace

// Each test builds its own server and client, so no test depends on another's outcome.
class TestAsyncLinkClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pokesBeforeOpenedAreAnswered();
    void severalOutstandingPokes();
    void flushWritesWithoutTheEventLoop();
    void refusedPokeFailsAndLinkStays();
    void pokeOverFrameLimitFailsLocally();
    void wrongTopicFailsPipelinedPokes();
    void closedAfterServerGoesFailsEachOutstandingPoke();
    void pokeIntoAGoneServerFailsAfterReturning();
    void closeByCallerFailsOutstandingPokes();
    void closeFromInsideASlot();
    void overlongTopicFailsLocally();
};

void TestAsyncLinkClient::pokesBeforeOpenedAreAnswered()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    Recorder rec(client);
    QVERIFY(client.open(kService, kTopic));
    // True as soon as open() returns, while the opened signal comes later from the event loop.
    // Pokes are accepted in between.
    QVERIFY(client.isOpen());
    // The item is set up as DATA1 and poked as data1, so names match without regard to case. The
    // trailing space of the text must arrive too.
    const std::optional<quint32> seq = client.poke(QStringLiteral("data1"), QStringLiteral("TSC "));
    QVERIFY(seq);
    QTRY_COMPARE_WITH_TIMEOUT(rec.events().size(), 3, 10000);
    QCOMPARE(rec.events(),
             QStringList({QStringLiteral("opened"), ev("taken", *seq), ev("acknowledged", *seq)}));
    QCOMPARE(server.itemText(QStringLiteral("DATA1")), QStringLiteral("TSC "));
}

void TestAsyncLinkClient::severalOutstandingPokes()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("NICK1"), QStringLiteral("KEY1"), QStringLiteral("DATA1")});
    Gate gate;
    // Only NICK1 blocks. The handler must run off the test's thread, or the test could never reach
    // gate.open().
    server.setHandler([&](gwlink::LinkServer &, const QString &item, const QString &) {
        if (item == QLatin1String("NICK1"))
            gate.wait();
    });
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    Recorder rec(client);
    // The spy is in place before open(), so the signal cannot slip by before the wait.
    QSignalSpy opened(&client, &gwlink::AsyncLinkClient::opened);
    QVERIFY(client.open(kService, kTopic));
    QVERIFY(opened.wait(10000));
    rec.clear();

    // poke() returns an empty optional when it does not accept the poke; on an open link with a
    // short text it holds the number.
    const quint32 a = *client.poke(QStringLiteral("NICK1"), QStringLiteral("bob"));
    const quint32 b = *client.poke(QStringLiteral("KEY1"), QStringLiteral("GAME"));
    const quint32 c = *client.poke(QStringLiteral("DATA1"), QStringLiteral("TSC"));
    QVERIFY(a != b && b != c && a != c);
    QCOMPARE(client.outstanding(), 3);
    // Taken is not the end of a poke: the first one still counts as outstanding until its handler
    // returns and the acknowledgement arrives.
    QTRY_COMPARE_WITH_TIMEOUT(rec.events(), QStringList({ev("taken", a)}), 10000);
    // The first handler holds the conversation: the others wait their turn, in order.
    QCOMPARE(client.outstanding(), 3);

    gate.open();
    QTRY_COMPARE_WITH_TIMEOUT(client.outstanding(), 0, 10000);
    // Strictly one after the other: b is taken only once a is acknowledged, though all three were
    // sent together.
    QCOMPARE(rec.events(),
             QStringList({ev("taken", a), ev("acknowledged", a), ev("taken", b),
                          ev("acknowledged", b), ev("taken", c), ev("acknowledged", c)}));
    QCOMPARE(server.pokes(),
             QList<ThreadedLinkServer::Poke>({{QStringLiteral("NICK1"), QStringLiteral("bob")},
                                              {QStringLiteral("KEY1"), QStringLiteral("GAME")},
                                              {QStringLiteral("DATA1"), QStringLiteral("TSC")}}));
}

// flush() sends what is queued at once: the server, on its own thread, gets all three pokes
// while this thread runs no event loop.
void TestAsyncLinkClient::flushWritesWithoutTheEventLoop()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("NICK1"), QStringLiteral("KEY1"), QStringLiteral("DATA1")});
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    QSignalSpy opened(&client, &gwlink::AsyncLinkClient::opened);
    QVERIFY(client.open(kService, kTopic));
    QVERIFY(opened.wait(10000));
    QVERIFY(client.poke(QStringLiteral("NICK1"), QStringLiteral("bob")));
    QVERIFY(client.poke(QStringLiteral("KEY1"), QStringLiteral("GAME")));
    QVERIFY(client.poke(QStringLiteral("DATA1"), QStringLiteral("TSC")));
    client.flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A plain sleep on purpose. QTRY_VERIFY or a spy's wait would run the event loop, which writes
    // queued pokes by itself and would hide a flush() that does nothing. The deadline ends the
    // loop after 30 seconds if the pokes never arrive.
    while (server.pokes().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QCOMPARE(server.pokes(),
             QList<ThreadedLinkServer::Poke>({{QStringLiteral("NICK1"), QStringLiteral("bob")},
                                              {QStringLiteral("KEY1"), QStringLiteral("GAME")},
                                              {QStringLiteral("DATA1"), QStringLiteral("TSC")}}));
    // The event loop runs again only here, so the answers are read now.
    QTRY_COMPARE_WITH_TIMEOUT(client.outstanding(), 0, 10000);
}

void TestAsyncLinkClient::refusedPokeFailsAndLinkStays()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    Recorder rec(client);
    QVERIFY(client.open(kService, kTopic));
    // DATA9 is not among the server's items. The good poke is queued behind it to show that a
    // refusal does not hold up or lose what follows.
    const quint32 bad = *client.poke(QStringLiteral("DATA9"), QStringLiteral("x"));
    const quint32 good = *client.poke(QStringLiteral("DATA1"), QStringLiteral("y"));
    QTRY_COMPARE_WITH_TIMEOUT(client.outstanding(), 0, 10000);
    // A refused poke is never reported taken; it goes straight to failed with the server's reason.
    QCOMPARE(rec.events(), QStringList({QStringLiteral("opened"),
                                        ev("failed", bad) + QStringLiteral(" no such item"),
                                        ev("taken", good), ev("acknowledged", good)}));
    QVERIFY(client.isOpen());
}

void TestAsyncLinkClient::pokeOverFrameLimitFailsLocally()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("BIG")});
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    Recorder rec(client);
    QVERIFY(client.open(kService, kTopic));
    // The bytes left for the text: one for the frame type, four for the sequence number, four for
    // the item's length, three for BIG and four for the text's length make 16 bytes of overhead.
    const qsizetype room = gwlink::kMaxFrameBody - (1 + 4 + 4 + 3 + 4);
    // One byte too many, so the poke is turned down at once with no number.
    QVERIFY(!client.poke(QStringLiteral("BIG"), QString(room + 1, QLatin1Char('o'))));
    // The limit counts encoded bytes and not characters. This letter takes two bytes in UTF-8, so
    // with a room of 100, 51 of them make 102 bytes and do not fit.
    QVERIFY(!client.poke(QStringLiteral("BIG"), QString(room / 2 + 1, QChar(0x00e9))));
    // A poke turned down locally leaves no trace: nothing outstanding, no failed signal in the
    // events below, and the link stays open.
    QCOMPARE(client.outstanding(), 0);
    QVERIFY(client.isOpen());
    // Exactly the room there is, which pins the limit from the other side.
    const quint32 fits = *client.poke(QStringLiteral("BIG"), QString(room, QLatin1Char('f')));
    QTRY_COMPARE_WITH_TIMEOUT(client.outstanding(), 0, 10000);
    QCOMPARE(rec.events(),
             QStringList({QStringLiteral("opened"), ev("taken", fits), ev("acknowledged", fits)}));
    QCOMPARE(server.pokeCount(), 1);
    QCOMPARE(server.itemText(QStringLiteral("BIG")).size(), room);
}

void TestAsyncLinkClient::wrongTopicFailsPipelinedPokes()
{
    ThreadedLinkServer server(kService, kTopic);
    // With any item accepted, the topic is the only thing left that can make the poke fail.
    server.setAcceptAnyItem(true);
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    Recorder rec(client);
    QSignalSpy closed(&client, &gwlink::AsyncLinkClient::closed);
    QVERIFY(client.open(kService, QStringLiteral("command")));
    const quint32 a = *client.poke(QStringLiteral("x"), QStringLiteral("1"));
    QVERIFY(closed.wait(10000));
    // The server may close before the poke is written, and the client hear that first.
    const QString why = closed.first().first().toString();
    QVERIFY2(why == QLatin1String("no such topic") || why == QLatin1String("the server has gone"),
             qPrintable(why));
    // The poke fails first and the link closes after it, both with the same reason. The opened
    // signal never comes.
    QCOMPARE(rec.events(), QStringList({ev("failed", a) + QLatin1Char(' ') + why,
                                        QStringLiteral("closed ") + why}));
    QVERIFY(!client.isOpen());
    QCOMPARE(server.pokeCount(), 0);
}

void TestAsyncLinkClient::closedAfterServerGoesFailsEachOutstandingPoke()
{
    // A server in another process that stops answering, then dies.
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(testsupport::binDir() + QStringLiteral("/gridwick-link"),
               {QStringLiteral("serve"), kService, kTopic});
    QVERIFY(tool.waitForStarted(10000));
    gwlink::LinkClient probe;
    // waitForStarted() tells only that the process runs, not that it listens yet, so a blocking
    // client tries until the service answers.
    QTRY_VERIFY_WITH_TIMEOUT(probe.open(kService, kTopic), 20000);
    probe.close();

    gwlink::AsyncLinkClient client;
    Recorder rec(client);
    QSignalSpy acked(&client, &gwlink::AsyncLinkClient::acknowledged);
    QSignalSpy closed(&client, &gwlink::AsyncLinkClient::closed);
    QVERIFY(client.open(kService, kTopic));
    // One answered poke proves the link works, so the failures below come from the server's end
    // and not from a bad start.
    const quint32 first = *client.poke(QStringLiteral("DATA1"), QStringLiteral("answered"));
    QVERIFY(acked.wait(10000));
    QCOMPARE(acked.first().first().value<quint32>(), first);

    // The frozen process keeps its connection but answers nothing, so the next three pokes are
    // sure to stay outstanding.
    QCOMPARE(::kill(pid_t(tool.processId()), SIGSTOP), 0);
    QList<quint32> seqs;
    for (int i = 0; i < 3; ++i)
        seqs.append(*client.poke(QStringLiteral("DATA%1").arg(i), QStringLiteral("lost")));
    QCOMPARE(client.outstanding(), 3);
    rec.clear();

    // kill() sends SIGKILL, which ends even a stopped process; SIGTERM would stay pending until
    // the process was continued.
    tool.kill();
    QVERIFY(tool.waitForFinished(10000));
    QVERIFY(closed.wait(10000));
    QStringList events = rec.events();
    QCOMPARE(events.size(), 4);
    QVERIFY2(events.last().startsWith(QLatin1String("closed ")), qPrintable(events.last()));
    // "closed " is seven characters long, so the rest is the reason. Each failed poke must carry
    // the same one.
    const QString reason = events.last().mid(7);
    QVERIFY(!reason.isEmpty());
    events.removeLast();
    // The order among the failures is left open, so both lists are sorted. That closed comes last
    // was checked before it was removed.
    events.sort();
    QStringList expected;
    for (quint32 seq : seqs)
        expected.append(ev("failed", seq) + QLatin1Char(' ') + reason);
    expected.sort();
    QCOMPARE(events, expected);
    QCOMPARE(client.outstanding(), 0);
    QVERIFY(!client.isOpen());
    // After the link has ended a poke gets no number, so no signal will follow for it.
    QVERIFY(!client.poke(QStringLiteral("DATA1"), QStringLiteral("after")));
}

void TestAsyncLinkClient::pokeIntoAGoneServerFailsAfterReturning()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    QVERIFY(server.start());
    gwlink::AsyncLinkClient client;
    QSignalSpy opened(&client, &gwlink::AsyncLinkClient::opened);
    QVERIFY(client.open(kService, kTopic));
    QVERIFY(opened.wait(10000));
    // Gone before this thread's event loop can notice: the write of the pokes fails.
    server.stop();

    // Tells the slots whether the caller already has its numbers. A failed signal from inside
    // poke() would name a number the caller does not know yet.
    bool returned = false;
    std::optional<quint32> seq;
    QStringList seen;
    std::optional<quint32> second;
    QObject::connect(&client, &gwlink::AsyncLinkClient::failed, &client,
                     [&](quint32 s, const QString &) {
                         // An empty optional equals no number, so a signal that comes before
                         // poke() has returned its value does not count as known.
                         const bool known = (seq == s) || (second == s);
                         seen.append(returned && known ? QStringLiteral("failed after return")
                                                       : QStringLiteral("failed too early"));
                     });
    QObject::connect(&client, &gwlink::AsyncLinkClient::closed, &client, [&](const QString &) {
        seen.append(returned ? QStringLiteral("closed after return")
                             : QStringLiteral("closed too early"));
    });
    seq = client.poke(QStringLiteral("DATA1"), QStringLiteral("into the void"));
    // Pokes are written when control returns to the event loop, so a second one made at once
    // is taken too; both must be reported failed, each after its call returned.
    second = client.poke(QStringLiteral("DATA1"), QStringLiteral("again"));
    returned = true;
    QVERIFY(seq);
    // One failure for each poke that got a number: two if the second was accepted, otherwise one,
    // and then the close.
    QStringList expected(second ? 2 : 1, QStringLiteral("failed after return"));
    expected.append(QStringLiteral("closed after return"));
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), expected.size(), 10000);
    QCOMPARE(seen, expected);
    QVERIFY(!client.isOpen());
}

void TestAsyncLinkClient::closeByCallerFailsOutstandingPokes()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    Gate gate;
    server.setHandler([&](gwlink::LinkServer &, const QString &, const QString &) { gate.wait(); });
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    Recorder rec(client);
    QVERIFY(client.open(kService, kTopic));
    const quint32 a = *client.poke(QStringLiteral("DATA1"), QStringLiteral("1"));
    const quint32 b = *client.poke(QStringLiteral("DATA1"), QStringLiteral("2"));
    // Once a is taken, the handler is held at the gate with b waiting behind it, so the close
    // meets one poke in work and one not yet begun.
    QTRY_VERIFY_WITH_TIMEOUT(rec.events().contains(ev("taken", a)), 10000);
    rec.clear();
    client.close();
    // Read with no event loop in between: close() must emit the failures and the closed signal
    // before it returns.
    QStringList events = rec.take();
    QCOMPARE(events.size(), 3);
    // The first word is the signal, the second the reason given for a close by the caller.
    QCOMPARE(events.last(), QStringLiteral("closed closed"));
    events.removeLast();
    events.sort();
    QCOMPARE(events, QStringList({ev("failed", a) + QStringLiteral(" closed"),
                                  ev("failed", b) + QStringLiteral(" closed")}));
    // The handler has to be let go, or the server could not finish the conversation and its count
    // would never reach zero.
    gate.open();
    // Nothing more is reported for a closed link, even if the server answers.
    QTRY_COMPARE_WITH_TIMEOUT(server.conversationCount(), 0, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(rec.events(), QStringList());
}

void TestAsyncLinkClient::closeFromInsideASlot()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    Gate gate;
    // Only the first text blocks; the other two pokes are answered as soon as the gate opens.
    server.setHandler([&](gwlink::LinkServer &, const QString &, const QString &text) {
        if (text == QLatin1String("1"))
            gate.wait();
    });
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    Recorder rec(client);
    QVERIFY(client.open(kService, kTopic));
    const quint32 a = *client.poke(QStringLiteral("DATA1"), QStringLiteral("1"));
    const quint32 b = *client.poke(QStringLiteral("DATA1"), QStringLiteral("2"));
    const quint32 c = *client.poke(QStringLiteral("DATA1"), QStringLiteral("3"));
    QTRY_VERIFY_WITH_TIMEOUT(rec.events().contains(ev("taken", a)), 10000);
    rec.clear();
    // Once the gate opens, the answers that follow the first ACK may come in the same read;
    // the slot of that ACK closes the link, and nothing after it is reported but failures.
    QObject::connect(&client, &gwlink::AsyncLinkClient::acknowledged, &client, [&](quint32 seq) {
        // Recorder connected to this signal first, and Qt calls slots in the order of connection,
        // so the acknowledgement is noted before close() adds its failures.
        if (seq == a)
            client.close();
    });
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!client.isOpen(), 10000);
    QStringList events = rec.events();
    QCOMPARE(events.size(), 4);
    QCOMPARE(events.first(), ev("acknowledged", a));
    QCOMPARE(events.last(), QStringLiteral("closed closed"));
    // Of the four events the middle two are the failures; they are sorted because their order is
    // left open.
    events = events.mid(1, 2);
    events.sort();
    QCOMPARE(events, QStringList({ev("failed", b) + QStringLiteral(" closed"),
                                  ev("failed", c) + QStringLiteral(" closed")}));
    QTRY_COMPARE_WITH_TIMEOUT(server.conversationCount(), 0, 10000);
    QCoreApplication::processEvents();
    // Still four: answers to b and c that were already on their way must not be reported.
    QCOMPARE(rec.events().size(), 4);
}

void TestAsyncLinkClient::overlongTopicFailsLocally()
{
    ThreadedLinkServer server(kService, kTopic);
    QVERIFY(server.start());
    // The topic alone fills a whole frame body, so together with the other fields of the connect
    // request it cannot fit.
    const QString topic(gwlink::kMaxFrameBody, QLatin1Char('t'));

    gwlink::AsyncLinkClient async;
    QString error;
    // The server is running, so the only thing that can stop open() is the size of the topic.
    QVERIFY(!async.open(kService, topic, &error));
    QCOMPARE(error, QStringLiteral("text too large for one frame"));
    QVERIFY(!async.isOpen());

    // The blocking client must keep the same limit and give the same message.
    gwlink::LinkClient sync;
    QVERIFY(!sync.open(kService, topic, &error));
    QCOMPARE(error, QStringLiteral("text too large for one frame"));
    QVERIFY(!sync.isOpen());
}

GRIDWICK_TEST_GUILESS_MAIN(TestAsyncLinkClient)
#include "tst_async_link_client.moc"
