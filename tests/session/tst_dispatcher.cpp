// DispatchInbound against real receive buffers poked by the stand-in IRC client, with routes
// that record when they run: which route a message reaches in each state, what stays in the
// buffer, the nested run of the buffer clearing, the outcome check in both runs (and only in
// the nested one after a START), and a dispatch nested inside another buffer's action.
#include "bridge/receive_buffers.h"
#include "session/dispatcher.h"
#include "state/session_state.h"
#include "support/standin_irc.h"
#include "support/test_main.h"

#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using testsupport::StandinIrc;

// Lets GameResult be stored in a QVariant, as a test data column requires.
Q_DECLARE_METATYPE(GameResult)

class TestDispatcher : public QObject
{
    Q_OBJECT
private:
    // The dispatcher holds references to the buffers and the state, so it is made after them and
    // destroyed before them.
    std::unique_ptr<StandinIrc> m_irc;
    std::unique_ptr<ReceiveBuffers> m_buffers;
    std::unique_ptr<SessionState> m_state;
    std::unique_ptr<InboundDispatcher> m_dispatcher;
    // Number of DispatchInbound calls now on the stack: 1 for a delivered message, 2 for the run
    // that clearing its buffer sets off.
    int m_depth = 0;
    // "<route>@<depth>" when a route runs, "check@<depth>" for the outcome check.
    QStringList m_events;
    // What the GAME route returns to the dispatcher. Ignored also makes that route leave its
    // buffer uncleared.
    GameResult m_gameResult = GameResult::Move;
    // Runs inside the MESSAGE route, before it clears its buffer.
    std::function<void()> m_insideChat;

    QString at() const { return u"@"_s + QString::number(m_depth); }

    // A route acting as the lifecycle's do: it reads the buffer, then clears it last.
    std::function<void(int)> acting(const QString &name)
    {
        // The name is captured by value because the returned function outlives this call.
        return [this, name](int n) {
            // Recorded before the clearing, which empties the data and re-enters the dispatcher;
            // the other way round, the nested check would come first in the list.
            m_events << name + at() + u" "_s + m_buffers->data(n);
            m_buffers->clear(n);
        };
    }

    // Pokes one message into buffer n and waits until it is delivered, so callers can compare
    // m_events right after. A failed QVERIFY here leaves only this function; the calling test goes
    // on.
    void deliver(int n, const QString &nick, const QString &key, const QString &data)
    {
        const int id = m_irc->deliver(n, nick, key, data);
        QVERIFY(m_irc->waitForDelivery(id));
    }

private Q_SLOTS:
    void init()
    {
        // Qt Test calls init() before every data row, so each row starts with new buffers and a
        // new state.
        m_irc = std::make_unique<StandinIrc>();
        QVERIFY(m_irc->start());
        m_buffers = std::make_unique<ReceiveBuffers>();
        QString error;
        QVERIFY2(m_buffers->serve(&error), qPrintable(error));
        m_state = std::make_unique<SessionState>();
        m_dispatcher = std::make_unique<InboundDispatcher>(*m_buffers, *m_state);
        // Called for a delivery and again, nested, when a route clears its buffer. Counting around
        // the call is what gives each event its depth.
        m_buffers->setDispatcher([this](int n) {
            ++m_depth;
            m_dispatcher->DispatchInbound(n);
            --m_depth;
        });
        InboundRoutes &r = m_dispatcher->routes();
        r.incomingRequest = acting(u"REQUESTS"_s);
        r.requestAccepted = acting(u"ACCEPTS"_s);
        r.requestDenied = acting(u"DENIED"_s);
        r.endedByPeer = acting(u"ENDS"_s);
        r.receiveChat = [this](int n) {
            m_events << u"MESSAGE"_s + at() + u" "_s + m_buffers->data(n);
            if (m_insideChat)
                m_insideChat();
            m_buffers->clear(n);
        };
        // Clears its buffer only for a result other than Ignored, then hands the result back, on
        // which the dispatcher's outer check depends.
        r.HandleGameMessage = [this](int n) {
            m_events << u"GAME"_s + at() + u" "_s + m_buffers->data(n);
            if (m_gameResult != GameResult::Ignored)
                m_buffers->clear(n);
            return m_gameResult;
        };
        r.CheckLossOrDraw = [this] { m_events << u"check"_s + at(); };
        // The test object is shared by all rows, so what the previous one left in these members
        // must be reset.
        m_events.clear();
        m_gameResult = GameResult::Move;
        m_insideChat = nullptr;
    }

    void cleanup()
    {
        // The dispatcher goes first because it refers to the buffers and the state.
        m_dispatcher.reset();
        m_buffers.reset();
        m_state.reset();
        m_irc.reset();
    }

    // The session states the rows name, as the lifecycle leaves them.
    void enterState(const QString &name)
    {
        const QString bob = u"bob"_s;
        if (name == u"idle"_s)
            return;
        // The peer nick is set in each state but idle; the branches below add what tells the
        // states apart.
        m_state->setPeerNick(bob);
        if (name == u"requesting bob"_s)
            m_state->setRequestedNick(bob);
        else if (name == u"asked by bob"_s)
            m_state->setAskingNick(bob);
        else if (name == u"open with bob"_s)
            m_state->setSessionOpen(true);
        else
            QFAIL(qPrintable(u"no state named "_s + name));
    }

    // Rows by state: Idle, Requesting bob, Asked by bob, Open with bob.
    void routesByState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QStringList>("events");
        // The route's clearing runs the dispatcher again on the empty buffer, which gives check@2;
        // the outer run then ends with check@1. An ignored message clears nothing, so only check@1
        // remains.
        const QStringList honoured = {u"check@2"_s, u"check@1"_s};
        const QStringList ignored = {u"check@1"_s};
        // For example, REQUESTS with data "bob" gives "REQUESTS@1 bob", "check@2", "check@1".
        auto routed = [&](const QString &route, const QString &data) {
            return QStringList{route + u"@1 "_s + data} + honoured;
        };
        const QString bob = u"bob"_s, idle = u"idle"_s, requesting = u"requesting bob"_s,
                      asked = u"asked by bob"_s, open = u"open with bob"_s;
        QTest::newRow("idle: REQUESTS")
            << idle << bob << u"REQUESTS"_s << bob << routed(u"REQUESTS"_s, bob);
        // A request counts only if its data repeats the sender's nick; here bob sends "carol".
        QTest::newRow("idle: REQUESTS data differs")
            << idle << bob << u"REQUESTS"_s << u"carol"_s << ignored;
        QTest::newRow("idle: ACCEPTS") << idle << bob << u"ACCEPTS"_s << bob << ignored;
        QTest::newRow("idle: ENDS") << idle << bob << u"ENDS"_s << bob << ignored;
        QTest::newRow("idle: unknown key") << idle << bob << u"HELLO"_s << bob << ignored;
        // Keys are compared whole, without trimming.
        QTest::newRow("idle: NICK with a trailing blank")
            << idle << bob << u"NICK "_s << bob << ignored;
        QTest::newRow("requesting: REQUESTS from another")
            << requesting << u"carol"_s << u"REQUESTS"_s << u"carol"_s << ignored;
        QTest::newRow("requesting: REQUESTS from bob")
            << requesting << bob << u"REQUESTS"_s << bob << routed(u"REQUESTS"_s, bob);
        // Unlike a request, an acceptance is routed even though its data is not the sender's nick.
        QTest::newRow("requesting: ACCEPTS")
            << requesting << bob << u"ACCEPTS"_s << u"x"_s << routed(u"ACCEPTS"_s, u"x"_s);
        // Nicks are compared by case: "Bob" is not the "bob" who was asked.
        QTest::newRow("requesting: ACCEPTS from Bob")
            << requesting << u"Bob"_s << u"ACCEPTS"_s << u"Bob"_s << ignored;
        QTest::newRow("requesting: DENIED")
            << requesting << bob << u"DENIED"_s << bob << routed(u"DENIED"_s, bob);
        QTest::newRow("requesting: ENDS")
            << requesting << bob << u"ENDS"_s << bob << routed(u"ENDS"_s, bob);
        // A game message from the requested peer is routed even before the session is open.
        QTest::newRow("requesting: GAME")
            << requesting << bob << u"GAME"_s << u"TSC"_s << routed(u"GAME"_s, u"TSC"_s);
        // Being asked by bob does not shut out a request from carol, whereas having a request out
        // to bob does.
        QTest::newRow("asked: REQUESTS from another")
            << asked << u"carol"_s << u"REQUESTS"_s << u"carol"_s
            << routed(u"REQUESTS"_s, u"carol"_s);
        QTest::newRow("asked: ACCEPTS") << asked << bob << u"ACCEPTS"_s << bob << ignored;
        QTest::newRow("asked: DENIED") << asked << bob << u"DENIED"_s << bob << ignored;
        QTest::newRow("asked: ENDS") << asked << bob << u"ENDS"_s << bob << routed(u"ENDS"_s, bob);
        QTest::newRow("asked: MESSAGE")
            << asked << bob << u"MESSAGE"_s << u"hi"_s << routed(u"MESSAGE"_s, u"hi"_s);
        // Here the state decides: the same peer's GAME is routed while requesting or open.
        QTest::newRow("asked: GAME") << asked << bob << u"GAME"_s << u"START"_s << ignored;
        QTest::newRow("open: REQUESTS")
            << open << u"carol"_s << u"REQUESTS"_s << u"carol"_s << ignored;
        QTest::newRow("open: ACCEPTS") << open << bob << u"ACCEPTS"_s << bob << ignored;
        QTest::newRow("open: DENIED") << open << bob << u"DENIED"_s << bob << ignored;
        QTest::newRow("open: ENDS") << open << bob << u"ENDS"_s << bob << routed(u"ENDS"_s, bob);
        QTest::newRow("open: ENDS from carol")
            << open << u"carol"_s << u"ENDS"_s << u"carol"_s << ignored;
        QTest::newRow("open: MESSAGE")
            << open << bob << u"MESSAGE"_s << u"a b"_s << routed(u"MESSAGE"_s, u"a b"_s);
        QTest::newRow("open: GAME from carol")
            << open << u"carol"_s << u"GAME"_s << u"TSC"_s << ignored;
    }
    void routesByState()
    {
        QFETCH(QString, state);
        QFETCH(QString, nick);
        QFETCH(QString, key);
        QFETCH(QString, data);
        QFETCH(QStringList, events);
        enterState(state);
        // Taken after enterState() and before the delivery, to show below that dispatching changed
        // neither.
        const bool open = m_state->SessionOpen();
        const QString peer = m_state->PeerNick();
        deliver(2, nick, key, data);
        QCOMPARE(m_events, events);
        // An honoured message leaves an empty buffer; an ignored one stays whole.
        const bool kept = events.size() == 1;
        QCOMPARE(m_buffers->nick(2), kept ? nick : QString());
        QCOMPARE(m_buffers->key(2), kept ? key : QString());
        QCOMPARE(m_buffers->data(2), kept ? data : QString());
        // The state is the routes' to change; the dispatcher left it alone.
        QCOMPARE(m_state->SessionOpen(), open);
        QCOMPARE(m_state->PeerNick(), peer);
    }

    void nickSetsTheOwnNickOutsideASession_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("ownNick");
        QTest::newRow("idle") << false << u"alice"_s << u"alice"_s;
        // As with requests, the data must equal the sender's nick: "al" from alice leaves "old" in
        // place.
        QTest::newRow("idle, data differs") << false << u"al"_s << u"old"_s;
        // The data matches here, so it is the open session alone that keeps the nick from
        // changing.
        QTest::newRow("open") << true << u"alice"_s << u"old"_s;
    }
    void nickSetsTheOwnNickOutsideASession()
    {
        QFETCH(bool, open);
        QFETCH(QString, data);
        QFETCH(QString, ownNick);
        // A starting value that no row sends, so an unchanged nick can be told from a newly set
        // one.
        m_state->setOwnNick(u"old"_s);
        m_state->setSessionOpen(open);
        deliver(1, u"alice"_s, u"NICK"_s, data);
        QCOMPARE(m_state->OwnNick(), ownNick);
        const bool honoured = ownNick != u"old"_s;
        // The dispatcher handles NICK without a test route, so no route event appears. The check@2
        // shows that it cleared the buffer itself.
        const QStringList expected =
            honoured ? QStringList{u"check@2"_s, u"check@1"_s} : QStringList{u"check@1"_s};
        QCOMPARE(m_events, expected);
        QCOMPARE(m_buffers->key(1), honoured ? QString() : u"NICK"_s);
    }

    void gameResultDecidesTheOuterCheck_data()
    {
        QTest::addColumn<GameResult>("result");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QStringList>("events");
        // The GAME route clears the buffer, which gives check@2; its Start result then makes the
        // outer run leave out check@1.
        QTest::newRow("START: the nested check only")
            << GameResult::Start << u"START"_s << QStringList{u"GAME@1 START"_s, u"check@2"_s};
        QTest::newRow("a move: both checks")
            << GameResult::Move << u"TSC"_s
            << QStringList{u"GAME@1 TSC"_s, u"check@2"_s, u"check@1"_s};
        // Nothing is cleared, so there is no nested run, and the outer check still takes place.
        QTest::newRow("other data: kept, one check")
            << GameResult::Ignored << u"XYZ"_s << QStringList{u"GAME@1 XYZ"_s, u"check@1"_s};
    }
    void gameResultDecidesTheOuterCheck()
    {
        QFETCH(GameResult, result);
        QFETCH(QString, data);
        QFETCH(QStringList, events);
        enterState(u"open with bob"_s);
        m_gameResult = result;
        deliver(3, u"bob"_s, u"GAME"_s, data);
        QCOMPARE(m_events, events);
        // Only the Ignored row keeps its data, since the other two were cleared by the route.
        QCOMPARE(m_buffers->data(3), result == GameResult::Ignored ? data : QString());
    }

    void unwiredRoutesKeepTheMessage_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("MESSAGE") << u"MESSAGE"_s;
        QTest::newRow("GAME") << u"GAME"_s;
    }
    void unwiredRoutesKeepTheMessage()
    {
        QFETCH(QString, key);
        // An empty route must count as a message not handled; calling an empty std::function would
        // throw.
        m_dispatcher->routes().receiveChat = nullptr;
        m_dispatcher->routes().HandleGameMessage = nullptr;
        enterState(u"open with bob"_s);
        deliver(1, u"bob"_s, key, u"START"_s);
        // Even START ends with the outer check here, because no route ran to return a Start
        // result.
        QCOMPARE(m_events, QStringList{u"check@1"_s});
        QCOMPARE(m_buffers->key(1), key);
        QCOMPARE(m_buffers->data(1), u"START"_s);
    }

    void anotherBufferIsDispatchedInsideAnAction()
    {
        // While buffer 1's chat action waits (as a sender's pause would), a request arrives in
        // buffer 3 and is dispatched at once, on its own; then buffer 1's action finishes.
        enterState(u"asked by bob"_s);
        // Runs while buffer 1 is still full, as the MESSAGE route clears it only afterwards. In
        // this state both bob's chat and carol's request are routed.
        m_insideChat = [this] {
            m_insideChat = nullptr;
            deliver(3, u"carol"_s, u"REQUESTS"_s, u"carol"_s);
            // Still buffer 1's message while buffer 3 has been handled and emptied.
            QCOMPARE(m_buffers->data(1), u"hi"_s);
            QCOMPARE(m_buffers->data(3), QString());
        };
        deliver(1, u"bob"_s, u"MESSAGE"_s, u"hi"_s);
        // Carol's request runs at depth 2, its clearing at 3, and its own outer check at 2. Then
        // buffer 1 is cleared, giving the second check@2, and bob's message ends with check@1.
        QCOMPARE(m_events, (QStringList{u"MESSAGE@1 hi"_s, u"REQUESTS@2 carol"_s, u"check@3"_s,
                                        u"check@2"_s, u"check@2"_s, u"check@1"_s}));
        QCOMPARE(m_buffers->data(1), QString());
    }
};

GRIDWICK_TEST_MAIN(TestDispatcher)
#include "tst_dispatcher.moc"
