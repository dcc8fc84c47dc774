#pragma once

#include "link/link_namespace.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class QLocalSocket;

namespace gwlink {

// The asynchronous client: pokes are sent at once and answered by signal, so the caller's
// event loop keeps running while any number of them are outstanding. No time-out: a poke is
// outstanding until the server answers or the conversation ends.
class AsyncLinkClient : public QObject
{
    Q_OBJECT
public:
    explicit AsyncLinkClient(LinkNamespace ns = LinkNamespace::standard(),
                             QObject *parent = nullptr);
    ~AsyncLinkClient() override;

    // Connects now and sends CONNECT; pokes may follow at once. opened() or closed() tells
    // how the server answered. False when no server runs for the service.
    bool open(const QString &service, const QString &topic, QString *error = nullptr);
    bool isOpen() const { return m_socket != nullptr; }
    void close();

    // The poke's sequence number, or nothing when the link is closed or the text is too
    // large for a frame (nothing is sent then).
    std::optional<quint32> poke(const QString &item, const QString &text);
    int outstanding() const { return int(m_pending.size()); }
    // Writes what open() and poke() have queued, as far as the socket takes it without
    // blocking, instead of when control returns to the event loop: for the caller that has
    // queued all it has for now. A server found gone is reported later, as ever.
    void flush();

Q_SIGNALS:
    void opened();
    // The item holds the text and its change handler has started.
    void taken(quint32 seq);
    void acknowledged(quint32 seq);
    void failed(quint32 seq, const QString &reason);
    // Every outstanding poke has been reported failed before this.
    void closed(const QString &reason);

private:
    void onReadyRead();
    void shutDown(const QString &reason);

    LinkNamespace m_ns;
    QLocalSocket *m_socket = nullptr;
    QByteArray m_in;
    quint32 m_nextSeq = 1;
    quint32 m_connectSeq = 0;
    QSet<quint32> m_pending;
};

} // namespace gwlink
