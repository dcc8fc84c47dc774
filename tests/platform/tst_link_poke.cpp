// Conversations: pokes and requests end to end, the order of TAKEN, the handler and ACK,
// time-outs, the frame limit, bad input, nested delivery and the life of the socket file.
#include "link/async_link_client.h"
#include "link/link_client.h"
#include "link/link_namespace.h"
#include "link/link_server.h"
#include "support/link_test_raw.h"
#include "support/link_test_server.h"
#include "support/test_main.h"

#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace gwlink {

// Hands the server a descriptor as if it had just accepted it.
class LinkServerTestAccess
{
public:
    // Takes the descriptor as given, so a test can pass one end of a socketpair or -1 without
    // going through a listening socket.
    static void serveConnection(LinkServer &server, int fd) { server.serveConnection(fd); }
};

} // namespace gwlink

using namespace std::chrono_literals;
using gwlink::LinkNamespace;
using gwlink::Op;
using testsupport::Gate;
using testsupport::RawLinkSocket;
using testsupport::ThreadedLinkServer;

namespace {

// Keep at least one lower-case letter in this name: liveSocketRefusesSecondServer upper-cases it
// and expects the result to name the same service. Most tests share the name and so the socket
// file, which means that two of them cannot run at once in one namespace.
const QString kService = QStringLiteral("Grw32");
const QString kTopic = QStringLiteral("BOARD");

// The path comes back as an optional and is dereferenced unchecked, so pass only service names
// that are sure to yield a path.
QString socketFile(const QString &service)
{
    return *gwlink::socketPath(LinkNamespace::standard(), service);
}

// Records what happened, in order, from any thread.
class Journal
{
public:
    // Handlers call this on the server's thread while signal slots call it on the test's thread.
    // The lock makes the order of entries the order in which the calls got in.
    void add(const QString &what)
    {
        const QMutexLocker lock(&m_mutex);
        m_entries.append(what);
    }
    // Returns a copy made under the lock, so a test can poll and compare it while the server's
    // thread goes on appending.
    QStringList entries() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_entries;
    }

private:
    // Mutable because entries() is const and still has to lock.
    mutable QMutex m_mutex;
    QStringList m_entries;
};

// Sets a signal's disposition for one scope, so that a missing MSG_NOSIGNAL kills the test
// even where Qt has already ignored SIGPIPE for the whole process.
class SignalDisposition
{
public:
    // std::signal returns the disposition it replaces, which is kept for the destructor. The
    // change holds for the whole process, so it covers the server's thread as well as the test's.
    SignalDisposition(int sig, sighandler_t handler) : m_sig(sig), m_old(std::signal(sig, handler))
    {
    }
    ~SignalDisposition() { std::signal(m_sig, m_old); }
    // A copy would restore the old disposition a second time, possibly in the middle of another
    // scope.
    SignalDisposition(const SignalDisposition &) = delete;
    SignalDisposition &operator=(const SignalDisposition &) = delete;

private:
    int m_sig;
    sighandler_t m_old;
};

// A socket file left behind by a server that is no more.
bool leaveBoundSocket(const QString &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroing matters: memcpy below copies no terminator, so the NUL after the path comes from
    // here. The path must be shorter than sun_path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    // bind() is what creates the file. Its result and that of listen() are kept so that the
    // descriptor is closed on either outcome.
    const bool ok =
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    // Closing a bound socket does not unlink its file. The path stays, but connecting to it is
    // refused, just as after a server was killed.
    close(fd);
    return ok;
}

// Gives 0 when the file cannot be examined, so check for 0 before comparing two results, or two
// missing files would look the same. lstat looks at the path itself and does not follow a symbolic
// link.
ino_t inodeOf(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Needed before a test binds a socket by hand, because bind() does not create missing directories.
bool prepareStandardFolder()
{
    QString error;
    return gwlink::prepareFolder(LinkNamespace::standard(), &error);
}

QString linkTool()
{
    return testsupport::binDir() + QStringLiteral("/gridwick-link");
}

// gridwick-link serve in a child process; returns once it answers.
bool startToolServer(QProcess &process, const QString &service)
{
    process.setProgram(linkTool());
    process.setArguments({QStringLiteral("serve"), service, kTopic});
    // The child's error output goes straight to the test's own, so its complaints show up in the
    // test log.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForStarted(10000))
        return false;
    gwlink::LinkClient probe;
    // A started process has not necessarily bound its socket yet, so this polls by linking to it.
    // With 200 tries and 50 ms between them it gives up after about 10 seconds.
    for (int i = 0; i < 200; ++i) {
        if (probe.open(service, kTopic))
            return true;
        if (process.state() != QProcess::Running)
            return false;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

// QtTest runs the private slots in the order declared; a slot ending in _data fills the table for
// its namesake, which then runs once per row. Each test builds its own servers as locals, so their
// sockets are released before the next test binds the same name.
class TestLinkPoke : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pokeRoundTrip_data();
    void pokeRoundTrip();
    void takenBeforeHandlerReturnsAckAfter();
    void syncPokeReturnsOnlyAfterHandler();
    void samePokeTwiceRunsHandlerTwice();
    void unknownItemIsRefusedAndLinkStays();
    void serverGoneMakesPokeFail();
    void serverWritesToClientThatLeft();
    void clientLeavesDuringHandlersWait();
    void serverDestroyedDuringHandler();
    void timeOutThenLateReplyDiscarded();
    void openAgainstMuteServerTimesOut();
    void pokeOverFrameLimitFailsLocally();
    void badInputClosesOnlyItsConversation_data();
    void badInputClosesOnlyItsConversation();
    void nestedDeliveryOnSecondConversation();
    void staleSocketIsReplaced_data();
    void staleSocketIsReplaced();
    void liveSocketRefusesSecondServer_data();
    void liveSocketRefusesSecondServer();
    void serverRemovesOnlyItsOwnSocketFile();
    void connectionQtCannotTakeIsClosedAndNotCounted_data();
    void connectionQtCannotTakeIsClosedAndNotCounted();
};

void TestLinkPoke::pokeRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("command line") << QStringLiteral("/ctcp bob GRK GAME");
    // Blanks at either end belong to the text; these rows fail if any step trims it.
    QTest::newRow("trailing blanks") << QStringLiteral("/ctcp bob GRD hello   ");
    QTest::newRow("leading blanks") << QStringLiteral("   x");
    QTest::newRow("only blanks") << QStringLiteral("  ");
    // The empty text must come back from request() as a value that is empty, not as the empty
    // optional that means failure.
    QTest::newRow("empty") << QString();
    // The last character lies outside the basic plane: two UTF-16 units in the QString, four bytes
    // in UTF-8. Lengths counted in the wrong unit would show here.
    QTest::newRow("non-ASCII") << QStringLiteral("Gr\u00fc\u00dfe, \u4e16\u754c \u20ac ") +
                                      QString::fromUcs4(U"\U0001D11E");
    // At the start of a text U+FEFF can be taken for a byte order mark and dropped by a decoder.
    // It has to survive as an ordinary character.
    QTest::newRow("leading U+FEFF") << QString(QChar(0xfeff)) + QStringLiteral("TSC");
    QTest::newRow("line ends inside") << QStringLiteral("a\r\nb\n");
    // The NUL is appended as a QChar. Code that treated the text as a C string would deliver only
    // the part before it.
    QTest::newRow("TAB and NUL") << QStringLiteral("a\tb") + QChar(0) + QStringLiteral("c");
}

void TestLinkPoke::pokeRoundTrip()
{
    QFETCH(QString, text);
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1"), QStringLiteral("DATA2")});
    // Written on the server's thread and read here without a lock. That works because poke()
    // returns only after the handler has, so the write comes before the read.
    QString seenInHandler;
    server.setHandler([&](gwlink::LinkServer &s, const QString &item, const QString &) {
        // The item already holds the text when its handler runs.
        seenInHandler = s.itemText(item);
    });
    QVERIFY(server.start());

    gwlink::LinkClient client;
    QString error;
    QVERIFY2(client.open(kService, kTopic, &error), qPrintable(error));
    QVERIFY2(client.poke(QStringLiteral("DATA1"), text, &error), qPrintable(error));
    QCOMPARE(server.pokes(), QList<ThreadedLinkServer::Poke>({{QStringLiteral("DATA1"), text}}));
    QCOMPARE(seenInHandler, text);
    QCOMPARE(server.itemText(QStringLiteral("DATA1")), text);
    // A poke to one item leaves its neighbour empty.
    QCOMPARE(server.itemText(QStringLiteral("DATA2")), QString());
    QCOMPARE(client.request(QStringLiteral("DATA1"), &error), std::optional<QString>(text));

    // Another conversation reads the same item.
    gwlink::LinkClient other;
    QVERIFY(other.open(kService, kTopic, &error));
    // The item was declared as DATA1 and is asked for as data1: item names match without regard to
    // case.
    QCOMPARE(other.request(QStringLiteral("data1"), &error), std::optional<QString>(text));
}

void TestLinkPoke::takenBeforeHandlerReturnsAckAfter()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    Gate gate;
    Journal journal;
    server.setHandler([&](gwlink::LinkServer &, const QString &, const QString &) {
        journal.add(QStringLiteral("handler begins"));
        gate.wait();
        journal.add(QStringLiteral("handler returns"));
    });
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    // Connected before open(), so no signal can be missed. The client is also the context object,
    // so the slots run on its thread, which is this one.
    QObject::connect(&client, &gwlink::AsyncLinkClient::taken, &client,
                     [&](quint32) { journal.add(QStringLiteral("taken")); });
    QObject::connect(&client, &gwlink::AsyncLinkClient::acknowledged, &client,
                     [&](quint32) { journal.add(QStringLiteral("acknowledged")); });
    QSignalSpy taken(&client, &gwlink::AsyncLinkClient::taken);
    QSignalSpy acked(&client, &gwlink::AsyncLinkClient::acknowledged);
    QVERIFY(client.open(kService, kTopic));
    const std::optional<quint32> seq = client.poke(QStringLiteral("DATA1"), QStringLiteral("TSC"));
    QVERIFY(seq);
    QVERIFY(taken.wait(10000));
    // The signal carries the number that poke() returned, which is how a caller with several pokes
    // under way tells them apart.
    QCOMPARE(taken.first().first().value<quint32>(), *seq);
    // The handler is still waiting: the poke is taken but not acknowledged.
    QTRY_COMPARE(journal.entries().size(), 2);
    QVERIFY(acked.isEmpty());
    // TAKEN does not settle a poke. It counts as outstanding until the ACK arrives, and drops to 0
    // below.
    QCOMPARE(client.outstanding(), 1);

    gate.open();
    QVERIFY(acked.wait(10000));
    QCOMPARE(acked.first().first().value<quint32>(), *seq);
    QCOMPARE(client.outstanding(), 0);
    // TAKEN is sent before the handler starts, so the client may hear it before or after the
    // handler's first step; the handler's return always comes before the ACK.
    QStringList entries = journal.entries();
    QCOMPARE(entries.size(), 4);
    QCOMPARE(entries.mid(2),
             QStringList({QStringLiteral("handler returns"), QStringLiteral("acknowledged")}));
    // The first two entries may come in either order, so they are sorted before comparing;
    // "handler begins" sorts before "taken". The last two were compared unsorted because their
    // order is guaranteed.
    entries = entries.mid(0, 2);
    entries.sort();
    QCOMPARE(entries, QStringList({QStringLiteral("handler begins"), QStringLiteral("taken")}));
}

void TestLinkPoke::syncPokeReturnsOnlyAfterHandler()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("CMD")});
    // Atomic because the handler sets it on the server's thread.
    std::atomic_bool handlerDone{false};
    server.setHandler([&](gwlink::LinkServer &, const QString &, const QString &) {
        // A slow handler that serves its own thread's events while it waits, like a modal box.
        QEventLoop loop;
        // The 300 ms keep the handler running well after TAKEN has gone out. A poke() that
        // returned on TAKEN would find handlerDone still false.
        QTimer::singleShot(300ms, &loop, &QEventLoop::quit);
        loop.exec();
        handlerDone = true;
    });
    QVERIFY(server.start());

    gwlink::LinkClient client;
    QVERIFY(client.open(kService, kTopic));
    QVERIFY(client.poke(QStringLiteral("CMD"), QStringLiteral("/grwNICK")));
    QVERIFY(handlerDone);
}

void TestLinkPoke::samePokeTwiceRunsHandlerTwice()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    std::atomic_int runs{0};
    server.setHandler([&](gwlink::LinkServer &, const QString &, const QString &) { ++runs; });
    QVERIFY(server.start());

    gwlink::LinkClient client;
    QVERIFY(client.open(kService, kTopic));
    QVERIFY(client.poke(QStringLiteral("DATA1"), QStringLiteral("TSC")));
    QVERIFY(client.poke(QStringLiteral("DATA1"), QStringLiteral("TSC")));
    // The second poke carries the text the item already holds. It must still run the handler,
    // because a poke is a command and not just a change of value.
    QCOMPARE(runs.load(), 2);

    // The same holds for the asynchronous client, and for a text the item already holds
    // from a local write.
    server.run(
        [](gwlink::LinkServer &s) { s.setItemText(QStringLiteral("DATA1"), QStringLiteral("X")); });
    gwlink::AsyncLinkClient async;
    QSignalSpy acked(&async, &gwlink::AsyncLinkClient::acknowledged);
    QVERIFY(async.open(kService, kTopic));
    QVERIFY(async.poke(QStringLiteral("DATA1"), QStringLiteral("X")));
    // Sent without waiting for the first ACK, so both pokes can be under way on one conversation.
    // Each gets its own acknowledgement.
    QVERIFY(async.poke(QStringLiteral("DATA1"), QStringLiteral("X")));
    QTRY_COMPARE_WITH_TIMEOUT(acked.count(), 2, 10000);
    // Two runs from the synchronous client and two from this one. The local setItemText() in
    // between added none, so only pokes run the handler.
    QCOMPARE(runs.load(), 4);
}

void TestLinkPoke::unknownItemIsRefusedAndLinkStays()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    QVERIFY(server.start());

    gwlink::LinkClient client;
    QString error;
    QVERIFY(client.open(kService, kTopic));
    QVERIFY(!client.poke(QStringLiteral("DATA5"), QStringLiteral("x"), &error));
    // A refusal is an answer to one call, not an error of the link: the text tells why, and the
    // same conversation carries the next poke below.
    QCOMPARE(error, QStringLiteral("no such item"));
    QVERIFY(!client.request(QStringLiteral("DATA5"), &error));
    QCOMPARE(error, QStringLiteral("no such item"));
    QVERIFY(client.isOpen());
    QVERIFY(client.poke(QStringLiteral("DATA1"), QStringLiteral("y"), &error));
    // The refused poke is not counted and did not reach the handler.
    QCOMPARE(server.pokeCount(), 1);
    // Asking for an item that was never declared gives an empty string, so the refused poke did
    // not create it.
    QCOMPARE(server.itemText(QStringLiteral("DATA5")), QString());
}

void TestLinkPoke::serverGoneMakesPokeFail()
{
    // With the default action a stray SIGPIPE ends the process, so a write without protection
    // cannot go unnoticed.
    const SignalDisposition sigpipe(SIGPIPE, SIG_DFL);
    auto server = std::make_unique<ThreadedLinkServer>(kService, kTopic);
    server->setItems({QStringLiteral("CMD")});
    QVERIFY(server->start());

    gwlink::LinkClient client;
    QString error;
    QVERIFY(client.open(kService, kTopic, &error));
    QVERIFY(client.poke(QStringLiteral("CMD"), QStringLiteral("first"), &error));
    // Destroys the server while the client still holds its end of the conversation. The client
    // learns of it only in the next call.
    server.reset();

    // Writing to a socket whose reader has gone would raise SIGPIPE and end this process.
    QVERIFY(!client.poke(QStringLiteral("CMD"), QStringLiteral("second"), &error));
    QCOMPARE(error, QStringLiteral("the server has gone"));
    QVERIFY(!client.isOpen());
    // Once closed, the client fails each call and does not link again by itself; the caller has to
    // call open().
    QVERIFY(!client.poke(QStringLiteral("CMD"), QStringLiteral("third"), &error));
    QVERIFY(!client.request(QStringLiteral("CMD"), &error));

    // The client goes on and links again once a server is back.
    ThreadedLinkServer again(kService, kTopic);
    again.setItems({QStringLiteral("CMD")});
    QVERIFY(again.start());
    QVERIFY(client.open(kService, kTopic, &error));
    QVERIFY(client.poke(QStringLiteral("CMD"), QStringLiteral("fourth"), &error));
    // Only the fourth poke arrives. Those that failed while no server was there are not stored and
    // sent later.
    QCOMPARE(again.pokes(),
             QList<ThreadedLinkServer::Poke>({{QStringLiteral("CMD"), QStringLiteral("fourth")}}));
}

void TestLinkPoke::serverWritesToClientThatLeft()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1"), QStringLiteral("DATA2")});
    // The first semaphore tells the test that the handler is running, the second lets the handler
    // go on. Between the two the test can close its end at a known moment.
    QSemaphore started;
    QSemaphore release;
    server.setHandler([&](gwlink::LinkServer &, const QString &item, const QString &) {
        // Blocks without an event loop, so the server cannot notice the client leave before
        // it writes the ACK.
        if (item == QLatin1String("DATA1")) {
            started.release();
            release.acquire();
        }
    });
    QVERIFY(server.start());

    RawLinkSocket raw;
    QVERIFY(raw.connectTo(LinkNamespace::standard(), kService));
    // The handshake by hand: CONNECT with sequence number 1, the protocol version "1" and the
    // topic. It must be acknowledged before the poke is sent.
    QVERIFY(raw.send(testsupport::frameBytes(Op::Connect, 1, {QStringLiteral("1"), kTopic})));
    QCOMPARE(raw.readFrame(10s)->op, Op::Ack);
    QVERIFY(raw.send(
        testsupport::frameBytes(Op::Poke, 2, {QStringLiteral("DATA1"), QStringLiteral("x")})));
    QVERIFY(started.tryAcquire(1, 10000));
    // Must come before the release. In the other order the ACK could be written while the client
    // is still there, and the test would prove nothing.
    raw.close();
    release.release();

    QTRY_COMPARE_WITH_TIMEOUT(server.closedReasons().size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(server.conversationCount(), 0, 10000);
    gwlink::LinkClient client;
    QVERIFY(client.open(kService, kTopic));
    // DATA2 is used because the handler would block again on DATA1. Success shows that the
    // server's thread outlived the write to the closed socket.
    QVERIFY(client.poke(QStringLiteral("DATA2"), QStringLiteral("y")));
}

void TestLinkPoke::clientLeavesDuringHandlersWait()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1"), QStringLiteral("DATA2")});
    Gate gate;
    server.setHandler([&](gwlink::LinkServer &, const QString &item, const QString &) {
        if (item == QLatin1String("DATA1"))
            gate.wait();
    });
    QVERIFY(server.start());

    {
        // The client lives only in this block. Its destruction after TAKEN has arrived breaks the
        // link while the handler is still waiting.
        gwlink::AsyncLinkClient leaving;
        QSignalSpy taken(&leaving, &gwlink::AsyncLinkClient::taken);
        QVERIFY(leaving.open(kService, kTopic));
        QVERIFY(leaving.poke(QStringLiteral("DATA1"), QStringLiteral("x")));
        QVERIFY(taken.wait(10000));
    }
    // The server notices inside the handler's wait, and keeps the conversation's object
    // until the handler has returned.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedReasons(), QStringList({QStringLiteral("client left")}),
                              10000);
    // The conversation leaves the count as soon as its client is gone, even though its handler is
    // still on the stack.
    QCOMPARE(server.conversationCount(), 0);
    gwlink::LinkClient client;
    QVERIFY(client.open(kService, kTopic));
    // Answered from inside the first handler's wait, since the gate is still shut.
    QVERIFY(client.poke(QStringLiteral("DATA2"), QStringLiteral("during")));
    gate.open();
    QVERIFY(client.poke(QStringLiteral("DATA2"), QStringLiteral("after")));
    // The handler's return does not report the departed conversation a second time.
    QCOMPARE(server.closedReasons().size(), 1);
}

void TestLinkPoke::serverDestroyedDuringHandler()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    Gate gate;
    std::atomic_bool handlerReturned{false};
    server.setHandler([&](gwlink::LinkServer &, const QString &, const QString &) {
        gate.wait();
        handlerReturned = true;
    });
    QVERIFY(server.start());

    gwlink::AsyncLinkClient client;
    QSignalSpy taken(&client, &gwlink::AsyncLinkClient::taken);
    QSignalSpy failed(&client, &gwlink::AsyncLinkClient::failed);
    QSignalSpy closed(&client, &gwlink::AsyncLinkClient::closed);
    QVERIFY(client.open(kService, kTopic));
    const std::optional<quint32> seq = client.poke(QStringLiteral("DATA1"), QStringLiteral("x"));
    QVERIFY(taken.wait(10000));
    // Runs inside the handler's nested loop: the server and its conversation go while the
    // handler is still on the stack, and the handler returns afterwards.
    server.stop([&] { gate.open(); });
    QVERIFY(closed.wait(10000));
    // A poke without an ACK is reported as failed when the link goes, so the caller is not left
    // waiting for it.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().value<quint32>(), *seq);
    // The handler holds references to the gate and to this flag, both locals. Waiting here makes
    // sure it has finished with them before the function ends.
    QTRY_VERIFY(handlerReturned);
    QVERIFY(!QFile::exists(socketFile(kService)));
}

void TestLinkPoke::timeOutThenLateReplyDiscarded()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("SLOW"), QStringLiteral("FAST")});
    Gate gate;
    server.setHandler([&](gwlink::LinkServer &, const QString &item, const QString &) {
        if (item == QLatin1String("SLOW"))
            gate.wait();
    });
    QVERIFY(server.start());

    gwlink::LinkClient client;
    QString error;
    QVERIFY(client.open(kService, kTopic, &error));
    // Short, so that the blocked handler outlasts it without slowing the test.
    client.setTimeout(300ms);
    QVERIFY(!client.poke(QStringLiteral("SLOW"), QStringLiteral("a"), &error));
    QCOMPARE(error, QStringLiteral("timed out"));
    // A time-out gives up on one answer only and leaves the link open, so the late replies will
    // still arrive on this conversation.
    QVERIFY(client.isOpen());

    // The late TAKEN and ACK of the slow poke come before any answer to the next request;
    // taken for that answer, they would make a refused poke look acknowledged.
    gate.open();
    // Back to the normal limit, so that a slow machine does not make the following calls time out
    // too.
    client.setTimeout(gwlink::LinkClient::kDefaultTimeout);
    // The poke must be one that is refused. Had it been valid, a stale ACK taken for its answer
    // would give the same result as the right one.
    QVERIFY(!client.poke(QStringLiteral("NOSUCH"), QStringLiteral("b"), &error));
    QCOMPARE(error, QStringLiteral("no such item"));
    QVERIFY(client.poke(QStringLiteral("FAST"), QStringLiteral("c"), &error));
    // A time-out says nothing about whether the poke took effect. Here it did: the item holds the
    // text although the client was told of a failure.
    QCOMPARE(client.request(QStringLiteral("SLOW"), &error),
             std::optional<QString>(QStringLiteral("a")));
    QCOMPARE(server.pokes(),
             QList<ThreadedLinkServer::Poke>({{QStringLiteral("SLOW"), QStringLiteral("a")},
                                              {QStringLiteral("FAST"), QStringLiteral("c")}}));
}

void TestLinkPoke::openAgainstMuteServerTimesOut()
{
    // A socket that accepts connections into its backlog and never answers.
    const QString path = socketFile(QStringLiteral("mute"));
    // No server has been started in this test, so the folder is prepared by hand before the bind.
    QVERIFY(prepareStandardFolder());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    QCOMPARE(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // The kernel completes a connection as soon as it fits in the backlog, without any accept().
    // So open() gets past connecting and then waits for an answer to its CONNECT.
    QCOMPARE(::listen(fd, 4), 0);

    gwlink::LinkClient client;
    // Set before open(), because the limit has to cover the handshake as well.
    client.setTimeout(300ms);
    QString error;
    QVERIFY(!client.open(QStringLiteral("mute"), kTopic, &error));
    QCOMPARE(error, QStringLiteral("timed out"));
    QVERIFY(!client.isOpen());
    close(fd);
    // No server owns this file, so the test removes it itself.
    unlink(encoded.constData());
}

void TestLinkPoke::pokeOverFrameLimitFailsLocally()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("BIG")});
    QVERIFY(server.start());
    gwlink::LinkClient client;
    QString error;
    QVERIFY(client.open(kService, kTopic, &error));

    // op, seq, the item's length and name, the text's length.
    const qsizetype room = gwlink::kMaxFrameBody - (1 + 4 + 4 + 3 + 4);
    // The fixed parts take 16 bytes, 3 of them for the name BIG, and each letter takes one byte.
    // This poke therefore fills the frame body exactly to the limit and must pass.
    const QString fits(room, QLatin1Char('f'));
    QVERIFY2(client.poke(QStringLiteral("BIG"), fits, &error), qPrintable(error));
    QCOMPARE(server.itemText(QStringLiteral("BIG")), fits);

    // One byte more than fits, so the limit is tested on both sides.
    const QString over(room + 1, QLatin1Char('o'));
    QVERIFY(!client.poke(QStringLiteral("BIG"), over, &error));
    QCOMPARE(error, QStringLiteral("text too large for one frame"));
    // The text is refused before any of it is sent, so the stream is still at a frame boundary and
    // the link can go on.
    QVERIFY(client.isOpen());
    // Few characters, too many bytes.
    const QString wide(room / 3 + 1, QChar(0x20ac));
    // The euro sign takes three bytes in UTF-8. With room for 100 bytes, for instance, this text
    // would have 34 characters and 102 bytes, so the check has to count encoded bytes.
    QVERIFY(!client.poke(QStringLiteral("BIG"), wide, &error));
    QVERIFY(!client.request(QString(70000, QLatin1Char('i')), &error));

    // Only the text that fitted has reached the server.
    QCOMPARE(server.pokeCount(), 1);
    QVERIFY(client.poke(QStringLiteral("BIG"), QStringLiteral("small"), &error));
    QCOMPARE(server.itemText(QStringLiteral("BIG")), QStringLiteral("small"));
    QCOMPARE(server.closedReasons(), QStringList());
}

void TestLinkPoke::badInputClosesOnlyItsConversation_data()
{
    using testsupport::frameBytes;
    QTest::addColumn<bool>("connectFirst");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("thenClose"); // the client closes instead of waiting to be closed

    // Well formed, but harmful if it is run: it also serves as a tail behind other bad frames, to
    // show that nothing after the first error is carried out.
    const QByteArray evilPoke =
        frameBytes(Op::Poke, 2, {QStringLiteral("DATA1"), QStringLiteral("evil")});
    QByteArray badUtf8 = evilPoke;
    // Replaces the last byte of "evil". The lengths stay right and only the encoding is broken,
    // since 0xff cannot occur in UTF-8.
    badUtf8[badUtf8.size() - 1] = '\xff';
    // A frame starts with its body length in four bytes, highest first. This one announces 65537
    // bytes and far fewer follow, so the server has to refuse on the length alone instead of
    // waiting for the rest. The explicit size is needed because the literal contains NULs.
    QByteArray oversized("\x00\x01\x00\x01\x02", 5);
    oversized += QByteArray(1000, 'x');

    // Read as a length, the four bytes "GET " give 0x47455420, more than a billion.
    QTest::newRow("garbage") << false << QByteArray("GET / HTTP/1.0\r\n\r\n") << false;
    // The length is right: five bytes are just enough for an op and a sequence number. It is the
    // op, the letter z, that is bad.
    QTest::newRow("garbage after CONNECT")
        << true << QByteArray("\x00\x00\x00\x05zzzzz", 9) << false;
    // Two bytes short is not yet an error, since the rest could still come. The server would go on
    // waiting, so here the client has to close.
    QTest::newRow("truncated then closed") << true << evilPoke.first(evilPoke.size() - 2) << true;
    QTest::newRow("oversized") << true << oversized << false;
    // A body of two bytes cannot hold the op and the four bytes of the sequence number.
    QTest::newRow("shorter than a header")
        << true << QByteArray("\x00\x00\x00\x02\x02\x00", 6) << false;
    QTest::newRow("unknown op") << true << QByteArray("\x00\x00\x00\x05\x55\x00\x00\x00\x02", 9)
                                << false;
    QTest::newRow("poke before CONNECT") << false << evilPoke << false;
    QTest::newRow("request before CONNECT")
        << false << frameBytes(Op::Request, 1, {QStringLiteral("DATA1")}) << false;
    QTest::newRow("invalid UTF-8 in a poke") << true << badUtf8 << false;
    // CONNECT is valid only once per conversation. The poke behind it must not run, although the
    // first CONNECT had succeeded.
    QTest::newRow("second CONNECT")
        << true << frameBytes(Op::Connect, 3, {QStringLiteral("1"), kTopic}) + evilPoke << false;
    // An ACK is a known op, but one that only the server sends.
    QTest::newRow("a reply sent to the server")
        << true << frameBytes(Op::Ack, 2) + evilPoke << false;
    QTest::newRow("unsupported version")
        << false << frameBytes(Op::Connect, 1, {QStringLiteral("2"), kTopic}) + evilPoke << false;
}

void TestLinkPoke::badInputClosesOnlyItsConversation()
{
    QFETCH(bool, connectFirst);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, thenClose);

    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1"), QStringLiteral("DATA2")});
    QVERIFY(server.start());
    // This conversation is open before the bad one and stays open throughout, as the witness that
    // the damage does not spread.
    gwlink::LinkClient good;
    QString error;
    QVERIFY(good.open(kService, kTopic, &error));
    QVERIFY(good.poke(QStringLiteral("DATA2"), QStringLiteral("before"), &error));

    RawLinkSocket raw;
    QVERIFY(raw.connectTo(LinkNamespace::standard(), kService, &error));
    if (connectFirst) {
        QVERIFY(raw.send(testsupport::frameBytes(Op::Connect, 1, {QStringLiteral("1"), kTopic})));
        // The reply is read before the bad bytes are sent, so that they meet a conversation that
        // is fully set up.
        const std::optional<gwlink::Frame> ack = raw.readFrame(10s);
        QVERIFY(ack);
        QCOMPARE(ack->op, Op::Ack);
    }
    QVERIFY(raw.send(bytes));
    if (thenClose)
        raw.close();
    else
        QVERIFY(raw.waitClosed(10s));

    QTRY_COMPARE_WITH_TIMEOUT(server.closedReasons().size(), 1, 10000);
    // The wording differs from row to row, so the test asks only that some reason is given.
    QVERIFY(!server.closedReasons().first().isEmpty());
    // DATA1 is the target of the poke in the bad input, so an empty item shows that it was not
    // carried out.
    QCOMPARE(server.itemText(QStringLiteral("DATA1")), QString());
    // The one poke counted is "before", from the good client, and the one conversation left is the
    // good client's.
    QCOMPARE(server.pokeCount(), 1);
    QCOMPARE(server.conversationCount(), 1);

    QVERIFY2(good.poke(QStringLiteral("DATA2"), QStringLiteral("after"), &error),
             qPrintable(error));
    QCOMPARE(server.itemText(QStringLiteral("DATA2")), QStringLiteral("after"));
    // The server must also go on accepting new clients, and the item that the bad input aimed at
    // must still work.
    gwlink::LinkClient fresh;
    QVERIFY(fresh.open(kService, kTopic, &error));
    QVERIFY(fresh.poke(QStringLiteral("DATA1"), QStringLiteral("fine"), &error));
}

void TestLinkPoke::nestedDeliveryOnSecondConversation()
{
    ThreadedLinkServer server(kService, kTopic);
    server.setItems({QStringLiteral("DATA1"), QStringLiteral("DATA2")});
    Gate gate;
    Journal journal;
    server.setHandler([&](gwlink::LinkServer &s, const QString &item, const QString &text) {
        journal.add(item + QStringLiteral(" begins"));
        if (item == QLatin1String("DATA1")) {
            // Like a modal box: other conversations are served in here.
            gate.wait();
            // Re-read after the nested loop: another poke may have changed what we hold.
            journal.add(QStringLiteral("DATA1 still holds ") + s.itemText(item));
        }
        journal.add(item + QStringLiteral(" returns ") + text);
    });
    QVERIFY(server.start());

    gwlink::AsyncLinkClient first;
    gwlink::AsyncLinkClient second;
    QSignalSpy firstTaken(&first, &gwlink::AsyncLinkClient::taken);
    QSignalSpy firstAcked(&first, &gwlink::AsyncLinkClient::acknowledged);
    QSignalSpy secondAcked(&second, &gwlink::AsyncLinkClient::acknowledged);
    QVERIFY(first.open(kService, kTopic));
    QVERIFY(second.open(kService, kTopic));
    QVERIFY(first.poke(QStringLiteral("DATA1"), QStringLiteral("A")));
    // Wait until the first poke has been taken, so that its handler is entered before the second
    // poke is sent.
    QVERIFY(firstTaken.wait(10000));
    QVERIFY(second.poke(QStringLiteral("DATA2"), QStringLiteral("B")));
    QVERIFY(secondAcked.wait(10000));
    // The second conversation was served to the end while the first is still inside its handler.
    QVERIFY(firstAcked.isEmpty());
    QCOMPARE(first.outstanding(), 1);

    gate.open();
    QVERIFY(firstAcked.wait(10000));
    // The handlers nest like calls: DATA2 begins and returns between the two halves of DATA1.
    // DATA1 still holds A because the second poke went to another item.
    QCOMPARE(journal.entries(),
             QStringList({QStringLiteral("DATA1 begins"), QStringLiteral("DATA2 begins"),
                          QStringLiteral("DATA2 returns B"), QStringLiteral("DATA1 still holds A"),
                          QStringLiteral("DATA1 returns A")}));
}

void TestLinkPoke::staleSocketIsReplaced_data()
{
    QTest::addColumn<bool>("killServer"); // else a socket bound and closed
    QTest::newRow("server killed") << true;
    QTest::newRow("bound and closed") << false;
}

void TestLinkPoke::staleSocketIsReplaced()
{
    QFETCH(bool, killServer);
    const QString service = QStringLiteral("stale");
    const QString path = socketFile(service);
    // Clears away a leftover, so that the file found further down is sure to come from this run.
    QFile::remove(path);
    QProcess dead;
    if (killServer) {
        QVERIFY(startToolServer(dead, service));
        // A killed process gets no chance to clean up, so its socket file stays behind.
        dead.kill();
        QVERIFY(dead.waitForFinished(10000));
    } else {
        QVERIFY(prepareStandardFolder());
        QVERIFY(leaveBoundSocket(path));
    }
    // Without the file, open() could fail simply because nothing is there, and the stale case
    // would not be tested.
    QVERIFY(QFileInfo(path).exists());
    gwlink::LinkClient client;
    QString error;
    QVERIFY(!client.open(service, kTopic, &error));
    // A refused connection reads to the caller like a missing service, not like a fault of the
    // link.
    QCOMPARE(error, QStringLiteral("no such service"));

    ThreadedLinkServer server(service, kTopic);
    server.setItems({QStringLiteral("DATA1")});
    // The new server has to clear the dead file itself, since bind() fails on a path that exists.
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(client.open(service, kTopic, &error), qPrintable(error));
    QVERIFY(client.poke(QStringLiteral("DATA1"), QStringLiteral("new"), &error));
    QCOMPARE(server.pokeCount(), 1);
}

void TestLinkPoke::liveSocketRefusesSecondServer_data()
{
    QTest::addColumn<bool>("otherProcess");
    QTest::newRow("same process") << false;
    QTest::newRow("other process") << true;
}

void TestLinkPoke::liveSocketRefusesSecondServer()
{
    QFETCH(bool, otherProcess);
    QProcess tool;
    // Built for both rows but started only for the first. In the other row the child process holds
    // the service.
    ThreadedLinkServer first(kService, kTopic);
    first.setItems({QStringLiteral("DATA1")});
    if (otherProcess)
        QVERIFY(startToolServer(tool, kService));
    else
        QVERIFY(first.start());
    // The inode tells whether the file is still the same one. A server that removed it and bound
    // anew would leave the same path, normally with a different inode.
    const ino_t inode = inodeOf(socketFile(kService));
    QVERIFY(inode != 0);

    {
        // The upper-case name has to clash with the running service, so service names also match
        // without regard to case.
        ThreadedLinkServer second(kService.toUpper(), kTopic);
        QString error;
        QVERIFY(!second.start(&error));
        QCOMPARE(error, QStringLiteral("service %1 is already served").arg(kService.toUpper()));
    }
    // The refused server left the first one's socket where it was.
    QCOMPARE(inodeOf(socketFile(kService)), inode);
    gwlink::LinkClient client;
    QString error;
    QVERIFY2(client.open(kService, kTopic, &error), qPrintable(error));
    // For the child process the test sets no items, so this relies on the tool's server offering
    // DATA1 by itself.
    QVERIFY(client.poke(QStringLiteral("DATA1"), QStringLiteral("still here"), &error));
    if (otherProcess) {
        // The kill leaves the child's socket file behind, and the next test's server binds the
        // same name by replacing it.
        tool.kill();
        tool.waitForFinished(10000);
    } else {
        QCOMPARE(first.pokeCount(), 1);
    }
}

void TestLinkPoke::serverRemovesOnlyItsOwnSocketFile()
{
    const QString path = socketFile(kService);
    auto old = std::make_unique<ThreadedLinkServer>(kService, kTopic);
    QVERIFY(old->start());
    // The old server keeps its listening socket, but nobody can reach it by path any more, so a
    // successor can bind the same name.
    QVERIFY(QFile::remove(path));

    ThreadedLinkServer successor(kService, kTopic);
    successor.setItems({QStringLiteral("DATA1")});
    QVERIFY(successor.start());
    // The old server ends after the successor has bound, so the file at the path is no longer its
    // own. It must tell the two apart instead of removing whatever is there.
    old.reset();
    QVERIFY(QFileInfo::exists(path));
    gwlink::LinkClient client;
    QVERIFY(client.open(kService, kTopic));
    QVERIFY(client.poke(QStringLiteral("DATA1"), QStringLiteral("x")));

    successor.stop();
    // The counterpart: a server whose own file is still in place does remove it.
    QVERIFY(!QFileInfo::exists(path));
}

void TestLinkPoke::connectionQtCannotTakeIsClosedAndNotCounted_data()
{
    QTest::addColumn<bool>("valid");
    QTest::newRow("a connected socket") << true;
    QTest::newRow("no descriptor") << false;
}

void TestLinkPoke::connectionQtCannotTakeIsClosedAndNotCounted()
{
    QFETCH(bool, valid);
    // Used directly, not through ThreadedLinkServer, so it lives on this thread and its events are
    // handled only while the test waits.
    gwlink::LinkServer server(QStringLiteral("Grw32"), QStringLiteral("BOARD"));
    QString error;
    QVERIFY2(server.listen(&error), qPrintable(error));
    // Must exist before serveConnection(), because a descriptor that cannot be used is reported
    // within that call.
    QSignalSpy closed(&server, &gwlink::LinkServer::conversationClosed);
    // Without a socketpair both stay -1, which is the invalid descriptor for the second row.
    int pair[2] = {-1, -1};
    if (valid)
        QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    gwlink::LinkServerTestAccess::serveConnection(server, pair[0]);
    // A usable descriptor counts at once, before any CONNECT. An unusable one must not count even
    // for a moment, or the number would never come back down.
    QCOMPARE(server.conversationCount(), valid ? 1 : 0);
    if (valid) {
        // The counted conversation ends when its client leaves.
        close(pair[1]);
        // The test closes only its own end, as the server now owns the other. The wait is needed
        // because the hang-up is noticed in the event loop.
        QVERIFY(closed.wait(10000));
        QCOMPARE(closed.first().first().toString(), QStringLiteral("client left"));
    } else {
        // No wait here: the report has already been made when serveConnection() returns.
        QCOMPARE(closed.count(), 1);
        // Only the fixed start is compared, because the rest of the message depends on the cause.
        QVERIFY2(closed.first().first().toString().startsWith(
                     QLatin1String("cannot take the connection: ")),
                 qPrintable(closed.first().first().toString()));
    }
    QCOMPARE(server.conversationCount(), 0);
}

// The moc output is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
GRIDWICK_TEST_GUILESS_MAIN(TestLinkPoke)
#include "tst_link_poke.moc"
