/*
 * Runs a LinkServer on its own thread and lets the test drive it through blocking calls. start(),
 * stop() and run() post a lambda to m_context and wait until it has finished, so the lambdas can
 * capture locals by reference, and m_server changes only on the server's thread. These calls must
 * come from another thread, since a blocking queued call to one's own thread deadlocks. Pokes and
 * close reasons are written there and read by the test under m_mutex.
 */
#include "support/link_test_server.h"

#include <QEventLoop>
#include <QMutexLocker>

namespace testsupport {

void Gate::open()
{
    // Flag first, then signal: a waiter that connects too late for the signal must find the flag
    // set, or it would sleep on.
    m_open = true;
    Q_EMIT opened();
}

void Gate::wait()
{
    QEventLoop loop;
    // Queued to the waiting thread when opened elsewhere; connected before the check so that
    // an open() in between is not missed.
    connect(this, &Gate::opened, &loop, &QEventLoop::quit);
    if (m_open)
        return;
    // An open() from another thread after the check above has already posted quit to this loop,
    // and exec() delivers it.
    loop.exec();
}

ThreadedLinkServer::ThreadedLinkServer(QString service, QString topic, gwlink::LinkNamespace ns)
    : m_service(std::move(service)), m_topic(std::move(topic)), m_ns(std::move(ns))
{
    m_thread.setObjectName(QStringLiteral("link server"));
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    m_thread.start();
}

ThreadedLinkServer::~ThreadedLinkServer()
{
    // The order matters: stop() needs the thread's event loop still running to execute its lambda.
    // Once wait() returns, the thread has finished and m_context can be deleted from here.
    stop();
    m_thread.quit();
    m_thread.wait();
    delete m_context;
}

bool ThreadedLinkServer::start(QString *error)
{
    bool ok = false;
    QString why;
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            // Created inside the lambda so that the server belongs to m_thread and its events are
            // handled there.
            auto *server = new gwlink::LinkServer(m_service, m_topic, m_ns);
            for (const QString &item : std::as_const(m_items))
                server->addItem(item);
            server->setAcceptAnyItem(m_acceptAny);
            QObject::connect(server, &gwlink::LinkServer::poked, server,
                             [this, server](const QString &item, const QString &text) {
                                 {
                                     const QMutexLocker lock(&m_mutex);
                                     m_pokes.append({item, text});
                                 }
                                 // The lock is released before the handler runs. A handler may
                                 // wait at a Gate, where the nested loop can deliver another poke;
                                 // with the non-recursive mutex still held, that poke would
                                 // deadlock, and the test's pokes() would block.
                                 if (m_handler)
                                     m_handler(*server, item, text);
                             });
            QObject::connect(server, &gwlink::LinkServer::conversationClosed, server,
                             [this](const QString &reason) {
                                 const QMutexLocker lock(&m_mutex);
                                 m_closed.append(reason);
                             });
            ok = server->listen(&why);
            // m_server is set only once listen() succeeds, so after a failure isRunning() is false
            // and stop() has nothing to do.
            if (ok)
                m_server = server;
            else
                delete server;
        },
        Qt::BlockingQueuedConnection);
    if (!ok && error)
        *error = why;
    return ok;
}

void ThreadedLinkServer::stop(const std::function<void()> &after)
{
    if (!m_server)
        return;
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            // m_server is already null when the destructor starts, so nothing it sets off can
            // reach a half-destroyed server through run().
            delete std::exchange(m_server, nullptr);
            if (after)
                after();
        },
        Qt::BlockingQueuedConnection);
}

void ThreadedLinkServer::run(const std::function<void(gwlink::LinkServer &)> &fn)
{
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            // With no server, fn is skipped: itemText() then gives a null string and
            // conversationCount() gives 0.
            if (m_server)
                fn(*m_server);
        },
        Qt::BlockingQueuedConnection);
}

QString ThreadedLinkServer::itemText(const QString &item)
{
    QString text;
    run([&](gwlink::LinkServer &s) { text = s.itemText(item); });
    return text;
}

int ThreadedLinkServer::conversationCount()
{
    int n = 0;
    run([&](gwlink::LinkServer &s) { n = s.conversationCount(); });
    return n;
}

QList<ThreadedLinkServer::Poke> ThreadedLinkServer::pokes() const
{
    const QMutexLocker lock(&m_mutex);
    return m_pokes;
}

int ThreadedLinkServer::pokeCount() const
{
    const QMutexLocker lock(&m_mutex);
    return int(m_pokes.size());
}

QStringList ThreadedLinkServer::closedReasons() const
{
    const QMutexLocker lock(&m_mutex);
    return m_closed;
}

} // namespace testsupport
