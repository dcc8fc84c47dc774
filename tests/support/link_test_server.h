#pragma once

#include "link/link_namespace.h"
#include "link/link_server.h"

#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>

namespace testsupport {

// A door that a link handler on another thread waits at, in a nested event loop of its own
// thread, until the test opens it.
class Gate : public QObject
{
    Q_OBJECT
public:
    void open();
    bool isOpen() const { return m_open; }
    // Runs a nested event loop on the calling thread until the gate is open; that thread's
    // other events (other conversations) are served meanwhile.
    void wait();

Q_SIGNALS:
    void opened();

private:
    std::atomic_bool m_open{false};
};

// A LinkServer on a thread of its own with its own event loop, so that a synchronous client
// on the test's thread, which never runs the event loop, can be answered.
class ThreadedLinkServer
{
public:
    // Runs on the server's thread for each poke, after TAKEN and before ACK.
    using Handler =
        std::function<void(gwlink::LinkServer &server, const QString &item, const QString &text)>;

    struct Poke
    {
        QString item;
        QString text;
        friend bool operator==(const Poke &, const Poke &) = default;
    };

    ThreadedLinkServer(QString service, QString topic,
                       gwlink::LinkNamespace ns = gwlink::LinkNamespace::standard());
    ~ThreadedLinkServer();
    ThreadedLinkServer(const ThreadedLinkServer &) = delete;
    ThreadedLinkServer &operator=(const ThreadedLinkServer &) = delete;

    // Before start().
    void setItems(const QStringList &items) { m_items = items; }
    void setAcceptAnyItem(bool any) { m_acceptAny = any; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // Creates the server on its thread and listens; false with *error when listen() fails.
    bool start(QString *error = nullptr);
    // Destroys the server on its thread: its clients see their conversations end. Then runs
    // `after` there too, in the same call (to let a waiting handler return afterwards).
    void stop(const std::function<void()> &after = {});
    bool isRunning() const { return m_server != nullptr; }

    // Runs fn on the server's thread and waits for it. Do not call while a handler blocks
    // its thread without running an event loop.
    void run(const std::function<void(gwlink::LinkServer &)> &fn);
    QString itemText(const QString &item);
    int conversationCount();

    // Thread-safe records of what the server saw.
    QList<Poke> pokes() const;
    int pokeCount() const;
    QStringList closedReasons() const;

private:
    QString m_service;
    QString m_topic;
    gwlink::LinkNamespace m_ns;
    QStringList m_items;
    bool m_acceptAny = false;
    Handler m_handler;

    QThread m_thread;
    QObject *m_context = nullptr; // lives on m_thread: the target of queued calls
    gwlink::LinkServer *m_server = nullptr;

    mutable QMutex m_mutex;
    QList<Poke> m_pokes;
    QStringList m_closed;
};

} // namespace testsupport
