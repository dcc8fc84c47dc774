#include "link/async_link_client.h"

#include "link/link_frame.h"

#include <QLocalSocket>
#include <QPointer>

#include <unistd.h>

namespace gwlink {

AsyncLinkClient::AsyncLinkClient(LinkNamespace ns, QObject *parent)
    : QObject(parent), m_ns(std::move(ns))
{
}

AsyncLinkClient::~AsyncLinkClient()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

bool AsyncLinkClient::open(const QString &service, const QString &topic, QString *error)
{
    ignoreBrokenPipes();
    close();
    const quint32 connectSeq = m_nextSeq++;
    const std::optional<QByteArray> connectFrame =
        encodeFrame({Op::Connect, connectSeq, {QString::number(kProtocolVersion), topic}});
    if (!connectFrame) {
        if (error)
            *error = QStringLiteral("text too large for one frame");
        return false;
    }
    QString why;
    const int fd = connectService(m_ns, service, &why);
    if (fd < 0) {
        if (error)
            *error = why;
        return false;
    }
    m_socket = new QLocalSocket(this);
    if (!m_socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        delete m_socket;
        m_socket = nullptr;
        if (error)
            *error = QStringLiteral("cannot use the socket");
        return false;
    }
    connect(m_socket, &QLocalSocket::readyRead, this, &AsyncLinkClient::onReadyRead);
    // Queued: a write inside open() or poke() may find the server gone, and the failures
    // must reach the caller after it has the sequence number, not from inside the call.
    connect(
        m_socket, &QLocalSocket::disconnected, this,
        [this, socket = QPointer<QLocalSocket>(m_socket)] {
            if (socket && socket == m_socket)
                shutDown(QStringLiteral("the server has gone"));
        },
        Qt::QueuedConnection);
    m_connectSeq = connectSeq;
    // Not flushed: frames leave when control returns to the event loop (or at flush()), so
    // CONNECT and the pokes that follow it at once (NICKn, KEYn, DATAn) go out in one write.
    m_socket->write(*connectFrame);
    return true;
}

void AsyncLinkClient::close()
{
    if (m_socket)
        shutDown(QStringLiteral("closed"));
}

std::optional<quint32> AsyncLinkClient::poke(const QString &item, const QString &text)
{
    // Unconnected but not yet shut down: its end is already queued (see open()).
    if (!m_socket || m_socket->state() == QLocalSocket::UnconnectedState)
        return std::nullopt;
    const quint32 seq = m_nextSeq++;
    const std::optional<QByteArray> bytes = encodeFrame({Op::Poke, seq, {item, text}});
    if (!bytes)
        return std::nullopt;
    m_pending.insert(seq);
    m_socket->write(*bytes);
    return seq;
}

void AsyncLinkClient::flush()
{
    if (m_socket)
        m_socket->flush();
}

void AsyncLinkClient::shutDown(const QString &reason)
{
    if (!m_socket)
        return;
    QLocalSocket *socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    m_in.clear();
    const QSet<quint32> pending = std::exchange(m_pending, {});
    for (quint32 seq : pending)
        Q_EMIT failed(seq, reason);
    Q_EMIT closed(reason);
}

void AsyncLinkClient::onReadyRead()
{
    // Slots of our signals may close this link or open a new one; stop when the socket we
    // read from is no longer ours.
    QLocalSocket *socket = m_socket;
    while (socket && socket == m_socket) {
        m_in += socket->readAll();
        const Decoded d = decodeFrame(m_in);
        if (d.status == Decoded::Status::NeedMore)
            return;
        if (d.status == Decoded::Status::Bad) {
            shutDown(QStringLiteral("bad frame from the server: ") + d.error);
            return;
        }
        m_in.remove(0, d.consumed);
        const Frame &f = d.frame;
        if (f.seq == m_connectSeq && m_connectSeq != 0) {
            m_connectSeq = 0;
            if (f.op == Op::Ack)
                Q_EMIT opened();
            else
                shutDown(f.op == Op::Nack ? f.fields.value(0) : QStringLiteral("bad reply"));
            continue;
        }
        if (!m_pending.contains(f.seq))
            continue;
        switch (f.op) {
        case Op::Taken:
            Q_EMIT taken(f.seq);
            break;
        case Op::Ack:
            m_pending.remove(f.seq);
            Q_EMIT acknowledged(f.seq);
            break;
        case Op::Nack:
            m_pending.remove(f.seq);
            Q_EMIT failed(f.seq, f.fields.value(0));
            break;
        default:
            shutDown(QStringLiteral("unexpected reply"));
            return;
        }
    }
}

} // namespace gwlink
