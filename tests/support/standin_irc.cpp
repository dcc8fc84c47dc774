/*
 * Runs a command server and up to four outgoing conversations on a separate thread while a test
 * scripts and observes them from its own. Calls cross to that thread through invokeMethod:
 * blocking where the caller needs the result or the effect at once, queued for pokes. Results come
 * back through the owner's members under m_mutex, which the waiting methods poll. A delivery gets
 * its id first, then the worker's client signals move its state forward until it is Acknowledged
 * or Failed. start() must succeed before pokes can go out; those requested earlier are recorded as
 * Failed.
 */
#include "support/standin_irc.h"

#include "link/async_link_client.h"
#include "link/link_server.h"

#include <QEventLoop>
#include <QHash>
#include <QList>
#include <QMutexLocker>
#include <QtTest>

#include <array>
#include <utility>

namespace testsupport {

namespace {

// Terminal states stay; otherwise a delivery only moves forward.
bool mayMove(StandinIrc::Delivery from, StandinIrc::Delivery to)
{
    using D = StandinIrc::Delivery;
    if (from == D::Failed || from == D::Acknowledged)
        return false;
    // With Pending 0, Taken 1 and Acknowledged 2, a repeated Taken is refused (1 > 1 is false),
    // while Pending may go straight to Acknowledged (2 > 0).
    return to == D::Failed || int(to) > int(from);
}

} // namespace

// Everything that lives in the stand-in's thread. Created on the test's thread, moved to the
// stand-in's thread before it starts, deleted there when the thread finishes.
class StandinIrcWorker : public QObject
{
public:
    explicit StandinIrcWorker(StandinIrc *owner) : m_owner(owner) {}

    bool listen(QString *error)
    {
        m_server = new gwlink::LinkServer(m_owner->m_service, QStringLiteral("command"),
                                          m_owner->m_ns, this);
        m_server->addItem(QString());
        connect(m_server, &gwlink::LinkServer::poked, this,
                [this](const QString &, const QString &text) { onLine(text); });
        // A mode chosen before start() has only reached m_mode; applying it before listening puts
        // a refusal in force for the first poke.
        applyMode(m_owner->ackMode());
        return m_server->listen(error);
    }

    int conversationCount() const { return m_server ? m_server->conversationCount() : 0; }

    void applyMode(StandinIrc::AckMode mode)
    {
        // Hold needs nothing from the server, since onLine() does the holding; Ack and Hold both
        // switch refusal off.
        if (m_server)
            m_server->setRefusePokes(mode == StandinIrc::AckMode::Refuse);
        // Going from Hold to Refuse also ends the waits. quit() only tells a loop to return;
        // onLine() takes it off the list later, so the list does not change during this iteration.
        if (mode != StandinIrc::AckMode::Hold) {
            for (QEventLoop *loop : std::as_const(m_holdLoops))
                loop->quit();
        }
    }

    void send(int id, int n, const QList<StandinIrc::Poke> &pokes)
    {
        // Buffers count from 1 and the array from 0: with four links, n = 4 uses m_links[3], and 0
        // or 5 fails the delivery.
        if (n < 1 || n > int(m_links.size())) {
            m_owner->setDelivery(id, StandinIrc::Delivery::Failed,
                                 QStringLiteral("no buffer %1").arg(n));
            return;
        }
        BufferLink &link = m_links[n - 1];
        // A conversation is opened by the first delivery into its buffer and reused by later ones
        // until it closes.
        if (!link.client) {
            QString error;
            auto *client = new gwlink::AsyncLinkClient(m_owner->m_ns, this);
            if (!client->open(m_owner->gameService(), QStringLiteral("BOARD"), &error)) {
                // Nothing is connected to this client yet, so it can be deleted directly.
                // link.client stays null, and the next delivery tries to open again.
                delete client;
                m_owner->setDelivery(id, StandinIrc::Delivery::Failed, error);
                return;
            }
            // Must come before the first poke, so that a report made during poke() finds its
            // handler.
            watch(link, client);
        }
        gwlink::AsyncLinkClient *client = link.client;
        for (qsizetype i = 0; i < pokes.size(); ++i) {
            const std::optional<quint32> seq = client->poke(pokes[i].item, pokes[i].text);
            // Writing may find the game gone and close the link (reporting this very poke
            // failed before it was on our books): then the delivery has failed.
            if (!seq || link.client != client) {
                m_owner->setDelivery(id, StandinIrc::Delivery::Failed,
                                     QStringLiteral("poke not sent"));
                return;
            }
            // Of the three pokes of a deliver(), only i = 2 is marked last, so the delivery counts
            // as Taken or Acknowledged when DATA is, not when NICK or KEY is.
            link.pending.insert(*seq, {id, i == pokes.size() - 1});
        }
    }

private:
    struct Outstanding
    {
        int id = -1;
        bool last = false; // the delivery's state follows its last poke
    };
    // One buffer's conversation; client is null while none is open. Sequence numbers are kept per
    // link, so a report is matched only against pokes sent over that same link.
    struct BufferLink
    {
        gwlink::AsyncLinkClient *client = nullptr;
        QHash<quint32, Outstanding> pending;
    };

    void watch(BufferLink &link, gwlink::AsyncLinkClient *client)
    {
        link.client = client;
        link.pending.clear();
        BufferLink *l = &link; // m_links never moves
        connect(client, &gwlink::AsyncLinkClient::taken, this, [this, l](quint32 seq) {
            // Looked up without removing: the acknowledgement or failure of the same poke still
            // needs the entry.
            const auto it = l->pending.constFind(seq);
            if (it != l->pending.constEnd() && it->last)
                m_owner->setDelivery(it->id, StandinIrc::Delivery::Taken);
        });
        connect(client, &gwlink::AsyncLinkClient::acknowledged, this, [this, l](quint32 seq) {
            // For an unknown number take() returns a default Outstanding, whose last is false, so
            // nothing is reported.
            const Outstanding o = l->pending.take(seq);
            if (o.last)
                m_owner->setDelivery(o.id, StandinIrc::Delivery::Acknowledged);
        });
        connect(client, &gwlink::AsyncLinkClient::failed, this,
                [this, l](quint32 seq, const QString &reason) {
                    // Unlike the two handlers above, this one ignores last: a refused KEY fails
                    // the whole delivery, and mayMove() then keeps a later acknowledgement of DATA
                    // from overriding it.
                    const auto it = l->pending.constFind(seq);
                    if (it != l->pending.constEnd())
                        m_owner->setDelivery(it->id, StandinIrc::Delivery::Failed, reason);
                    l->pending.remove(seq);
                });
        connect(client, &gwlink::AsyncLinkClient::closed, this, [l, client](const QString &) {
            // Every outstanding poke was reported failed before this; the next delivery
            // into this buffer opens a new conversation.
            if (l->client == client) {
                // Clearing client is also what send() checks after poke() to notice that the link
                // closed under it. The client is still emitting its signal here, hence
                // deleteLater() below.
                l->client = nullptr;
                l->pending.clear();
            }
            client->deleteLater();
        });
    }

    void onLine(const QString &line)
    {
        // Recorded before any answer or hold, so a test can see the line while its ACK is still
        // outstanding.
        m_owner->recordLine(line);
        int buffer = 1;
        const QString nick = m_owner->answerNick(&buffer);
        if (!nick.isEmpty() && line == QLatin1String("/grwNICK")) {
            // Goes out before this line's ACK, as a real IRC client may do.
            const int id = m_owner->newDelivery();
            send(id, buffer,
                 {{QStringLiteral("NICK%1").arg(buffer), nick},
                  {QStringLiteral("KEY%1").arg(buffer), QStringLiteral("NICK")},
                  {QStringLiteral("DATA%1").arg(buffer), nick}});
        }
        if (m_owner->ackMode() != StandinIrc::AckMode::Hold)
            return;
        // The server sends the ACK when this slot returns. Until then this nested loop keeps
        // the stand-in's thread serving: deliveries, other conversations, the test's calls.
        // Nothing read before it is used after it.
        QEventLoop loop;
        // Listed before exec(): if the test leaves Hold just after the check above, its
        // applyMode() call can only run on this thread, inside the nested loop, and so finds this
        // loop to quit.
        m_holdLoops.append(&loop);
        m_owner->setHeld(+1);
        // Held lines nest: a second one runs inside the first one's exec(). When both are
        // released, the second returns first, and only then can the first.
        loop.exec();
        m_owner->setHeld(-1);
        m_holdLoops.removeOne(&loop);
    }

    StandinIrc *m_owner;
    gwlink::LinkServer *m_server = nullptr;
    // Points at loops on the stack of onLine(); an entry is valid only until that call removes it.
    QList<QEventLoop *> m_holdLoops;
    std::array<BufferLink, 4> m_links;
};

StandinIrc::StandinIrc(QString service, gwlink::LinkNamespace ns, QObject *parent)
    : QObject(parent), m_service(std::move(service)), m_ns(std::move(ns))
{
}

StandinIrc::~StandinIrc()
{
    stop();
}

bool StandinIrc::start(QString *error)
{
    if (isRunning())
        return true;
    // Has no parent, because moveToThread() refuses an object that has one.
    m_worker = new StandinIrcWorker(this);
    m_worker->moveToThread(&m_thread);
    StandinIrcWorker *worker = m_worker;
    // Deleted on its own thread once the thread's event loops have all returned, so no
    // handler of the server is on the stack any more.
    connect(
        &m_thread, &QThread::finished, worker, [worker] { delete worker; }, Qt::DirectConnection);
    m_thread.start();
    bool ok = false;
    QString why;
    // Runs once the new thread's event loop is up. Blocking keeps ok and why alive for the
    // references and makes the result known here.
    QMetaObject::invokeMethod(
        worker, [worker, &ok, &why] { ok = worker->listen(&why); }, Qt::BlockingQueuedConnection);
    if (!ok) {
        // Ends the thread and drops the worker, so that a later start() can try again from the
        // beginning.
        stop();
        if (error)
            *error = why;
    }
    return ok;
}

void StandinIrc::stop()
{
    if (!m_worker)
        return;
    // Quitting the thread returns every event loop in it, the hold loops included; their
    // lines get their ACK (if the game still waits) before the server goes.
    {
        QMutexLocker lock(&m_mutex);
        m_mode = AckMode::Ack;
    }
    m_thread.quit();
    m_thread.wait();
    // The finished handler has deleted the worker by the time wait() returns. The worker was that
    // connection's context, so the connection is gone too and a restart does not delete it twice.
    m_worker = nullptr;
    QMutexLocker lock(&m_mutex);
    m_held = 0;
    // No worker is left to move these on, including deliveries whose queued send() never ran;
    // without this a waiter would sit out its full timeout.
    for (DeliveryRecord &d : m_deliveries) {
        if (d.state == Delivery::Pending || d.state == Delivery::Taken) {
            d.state = Delivery::Failed;
            d.error = QStringLiteral("stand-in stopped");
        }
    }
}

bool StandinIrc::isRunning() const
{
    return m_worker != nullptr;
}

QStringList StandinIrc::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

int StandinIrc::lineCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_lines.size());
}

QString StandinIrc::lastLine() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines.isEmpty() ? QString() : m_lines.last();
}

bool StandinIrc::waitForLines(int n, std::chrono::milliseconds timeout)
{
    return QTest::qWaitFor([&] { return lineCount() >= n; }, int(timeout.count()));
}

void StandinIrc::clearLines()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}

int StandinIrc::conversationCount() const
{
    if (!m_worker)
        return 0;
    int count = 0;
    StandinIrcWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, &count] { count = worker->conversationCount(); },
        Qt::BlockingQueuedConnection);
    return count;
}

void StandinIrc::setAckMode(AckMode mode)
{
    {
        // Set before applyMode() runs: otherwise a line arriving after the release could still
        // read Hold and wait in a loop nobody quits. The lock is dropped before the blocking call,
        // since the worker takes the same mutex.
        QMutexLocker lock(&m_mutex);
        m_mode = mode;
    }
    if (!m_worker)
        return;
    // Blocking, so that a refusal is in force before the caller's next poke.
    StandinIrcWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, mode] { worker->applyMode(mode); }, Qt::BlockingQueuedConnection);
}

StandinIrc::AckMode StandinIrc::ackMode() const
{
    QMutexLocker lock(&m_mutex);
    return m_mode;
}

int StandinIrc::heldCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_held;
}

bool StandinIrc::waitForHeld(int n, std::chrono::milliseconds timeout)
{
    return QTest::qWaitFor([&] { return heldCount() >= n; }, int(timeout.count()));
}

void StandinIrc::setGameService(const QString &service)
{
    QMutexLocker lock(&m_mutex);
    // Read only when a conversation is opened; a buffer whose link is already open keeps talking
    // to the earlier service.
    m_gameService = service;
}

QString StandinIrc::gameService() const
{
    QMutexLocker lock(&m_mutex);
    return m_gameService;
}

int StandinIrc::deliver(int n, const QString &nick, const QString &key, const QString &data)
{
    return sendPokes(n, {{QStringLiteral("NICK%1").arg(n), nick},
                         {QStringLiteral("KEY%1").arg(n), key},
                         {QStringLiteral("DATA%1").arg(n), data}});
}

int StandinIrc::pokeGame(int n, const QString &item, const QString &text)
{
    // Here n only picks the conversation; the item name is used as given, without a number added.
    return sendPokes(n, {{item, text}});
}

void StandinIrc::answerNickWith(const QString &nick, int buffer)
{
    QMutexLocker lock(&m_mutex);
    m_answerNick = nick;
    m_answerBuffer = buffer;
}

StandinIrc::Delivery StandinIrc::deliveryState(int id) const
{
    QMutexLocker lock(&m_mutex);
    // An unknown id reads as Failed, so waiting for it ends at once.
    if (id < 0 || id >= int(m_deliveries.size()))
        return Delivery::Failed;
    return m_deliveries[size_t(id)].state;
}

QString StandinIrc::deliveryError(int id) const
{
    QMutexLocker lock(&m_mutex);
    if (id < 0 || id >= int(m_deliveries.size()))
        return QStringLiteral("no such delivery");
    return m_deliveries[size_t(id)].error;
}

int StandinIrc::deliveryCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_deliveries.size());
}

bool StandinIrc::waitForDelivery(int id, Delivery state, std::chrono::milliseconds timeout)
{
    auto reached = [&] {
        // Failed ends the wait early. It is also the highest enum value, so the result below has
        // to exclude it by name before comparing.
        const Delivery now = deliveryState(id);
        return now == Delivery::Failed || int(now) >= int(state);
    };
    (void)QTest::qWaitFor(reached, int(timeout.count()));
    const Delivery now = deliveryState(id);
    return now != Delivery::Failed && int(now) >= int(state);
}

bool StandinIrc::waitForAllDelivered(std::chrono::milliseconds timeout)
{
    // Takes the lock anew for each poll, so it is not held while the event loop spins. A failure
    // counts as settled and gives false without using up the timeout; with no deliveries the
    // result is true.
    auto settled = [&] {
        QMutexLocker lock(&m_mutex);
        for (const DeliveryRecord &d : m_deliveries) {
            if (d.state == Delivery::Pending || d.state == Delivery::Taken)
                return false;
        }
        return true;
    };
    (void)QTest::qWaitFor(settled, int(timeout.count()));
    QMutexLocker lock(&m_mutex);
    for (const DeliveryRecord &d : m_deliveries) {
        if (d.state != Delivery::Acknowledged)
            return false;
    }
    return true;
}

int StandinIrc::sendPokes(int n, const QList<Poke> &pokes)
{
    const int id = newDelivery();
    if (!m_worker) {
        setDelivery(id, Delivery::Failed, QStringLiteral("stand-in not running"));
        return id;
    }
    StandinIrcWorker *worker = m_worker;
    // Queued, so the caller can get back to its event loop and let the game handle the pokes. The
    // list is copied into the functor, and successive calls go out in the order they were made.
    QMetaObject::invokeMethod(
        worker, [worker, id, n, pokes] { worker->send(id, n, pokes); }, Qt::QueuedConnection);
    return id;
}

void StandinIrc::recordLine(const QString &line)
{
    {
        QMutexLocker lock(&m_mutex);
        m_lines.append(line);
    }
    // Posted to this object's thread and outside the lock, so a slot may call lines() without
    // deadlocking.
    QMetaObject::invokeMethod(
        this, [this, line] { Q_EMIT lineReceived(line); }, Qt::QueuedConnection);
}

QString StandinIrc::answerNick(int *buffer) const
{
    QMutexLocker lock(&m_mutex);
    *buffer = m_answerBuffer;
    return m_answerNick;
}

void StandinIrc::setHeld(int delta)
{
    QMutexLocker lock(&m_mutex);
    m_held += delta;
}

void StandinIrc::setDelivery(int id, Delivery state, const QString &error)
{
    QMutexLocker lock(&m_mutex);
    if (id < 0 || id >= int(m_deliveries.size()))
        return;
    DeliveryRecord &d = m_deliveries[size_t(id)];
    // Also keeps the first error: a second failure of the same delivery does not replace its text.
    if (!mayMove(d.state, state))
        return;
    d.state = state;
    if (state == Delivery::Failed)
        d.error = error;
}

int StandinIrc::newDelivery()
{
    QMutexLocker lock(&m_mutex);
    // Records are appended and never removed, so an id is simply an index and stays valid across
    // stop() and start().
    m_deliveries.push_back({});
    return int(m_deliveries.size()) - 1;
}

} // namespace testsupport
