#include "link/link_server.h"

#include "link/link_frame.h"

#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace gwlink {

// One client connection: one conversation on the server's topic.
class Conversation : public QObject
{
public:
    // Takes a socket that already holds the connection.
    Conversation(LinkServer *server, QLocalSocket *socket)
        : QObject(server), m_server(server), m_socket(socket)
    {
        m_socket->setParent(this);
        connect(m_socket, &QLocalSocket::readyRead, this, &Conversation::onReadyRead);
        connect(m_socket, &QLocalSocket::disconnected, this,
                [this] { closeWith(QStringLiteral("client left")); });
        // Bytes may have arrived before the notifier existed.
        QMetaObject::invokeMethod(this, &Conversation::onReadyRead, Qt::QueuedConnection);
    }

    void closeWith(const QString &reason)
    {
        if (m_closing)
            return;
        m_closing = true;
        // A NACK that explains the close is still in the write buffer.
        m_socket->flush();
        m_socket->abort();
        if (m_server)
            Q_EMIT m_server->conversationClosed(reason);
        // Never delete while a handler of ours is still on the stack below a nested loop.
        if (m_depth == 0)
            deleteLater();
    }

    // The server is being destroyed, possibly from inside one of our handlers' nested
    // loops. A conversation with a handler on the stack (and its socket, whose readyRead
    // emission is below it) must outlive the server: it leaves the server's children and
    // deletes itself once the handler has returned.
    void serverGone()
    {
        m_server = nullptr;
        closeWith(QString());
        if (m_depth > 0)
            setParent(nullptr);
    }

    bool isClosing() const { return m_closing; }

private:
    void onReadyRead()
    {
        // The handler loop below picks up whatever arrives while it runs.
        if (m_depth > 0 || m_closing)
            return;
        ++m_depth;
        while (!m_closing) {
            m_buffer += m_socket->readAll();
            const Decoded d = decodeFrame(m_buffer);
            if (d.status == Decoded::Status::NeedMore)
                break;
            if (d.status == Decoded::Status::Bad) {
                closeWith(d.error);
                break;
            }
            m_buffer.remove(0, d.consumed);
            handle(d.frame);
        }
        if (!m_closing)
            m_socket->flush();
        --m_depth;
        if (m_closing && m_depth == 0)
            deleteLater();
    }

    // Replies stay in the write buffer until the frames at hand are handled (see
    // onReadyRead), so the answers to pokes that came together leave in one write; a handler
    // that runs the event loop (a modal wait) lets them out at once.
    void reply(Op op, quint32 seq, QStringList fields = {})
    {
        if (m_closing)
            return;
        if (const std::optional<QByteArray> bytes = encodeFrame({op, seq, std::move(fields)}))
            m_socket->write(*bytes);
    }

    void handle(const Frame &f)
    {
        if (!m_connected) {
            if (f.op != Op::Connect) {
                closeWith(QStringLiteral("request before CONNECT"));
                return;
            }
            if (f.fields[0] != QString::number(kProtocolVersion)) {
                reply(Op::Nack, f.seq, {QStringLiteral("unsupported version")});
                closeWith(QStringLiteral("unsupported version"));
            } else if (!sameName(f.fields[1], m_server->m_topic)) {
                reply(Op::Nack, f.seq, {QStringLiteral("no such topic")});
                closeWith(QStringLiteral("no such topic"));
            } else {
                m_connected = true;
                reply(Op::Ack, f.seq);
            }
            return;
        }
        switch (f.op) {
        case Op::Poke: {
            if (m_server->m_refusePokes) {
                reply(Op::Nack, f.seq, {QStringLiteral("refused")});
                return;
            }
            QString refusal;
            const std::optional<QString> item = m_server->resolveItem(f.fields[0], &refusal);
            if (!item) {
                reply(Op::Nack, f.seq, {refusal});
                return;
            }
            m_server->m_items[foldName(*item)] = f.fields[1];
            reply(Op::Taken, f.seq);
            // Slots may spin the event loop (a modal box): other conversations are served
            // meanwhile, and this one may be closed by the time they return.
            Q_EMIT m_server->poked(*item, f.fields[1]);
            // Re-read: a server destroyed meanwhile has closed us (reply() then sends nothing).
            reply(Op::Ack, f.seq);
            return;
        }
        case Op::Request: {
            QString refusal;
            const std::optional<QString> item = m_server->resolveItem(f.fields[0], &refusal);
            if (!item)
                reply(Op::Nack, f.seq, {refusal});
            else
                reply(Op::Data, f.seq, {m_server->itemText(*item)});
            return;
        }
        default:
            closeWith(QStringLiteral("unexpected operation"));
        }
    }

    LinkServer *m_server;
    QLocalSocket *m_socket;
    QByteArray m_buffer;
    bool m_connected = false;
    bool m_closing = false;
    int m_depth = 0;
};

namespace {

QString errnoText(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

// Serialises the probe-and-replace of stale sockets between servers starting at once.
class FolderLock
{
public:
    explicit FolderLock(const QString &folder)
        : m_fd(open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd >= 0)
            flock(m_fd, LOCK_EX);
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    int m_fd;
};

bool isLive(const sockaddr_un &addr)
{
    // Non-blocking: a live server whose backlog is full answers EAGAIN instead of stalling us.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return true; // cannot tell: do not remove what may be another's
    const bool live =
        ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ||
        errno != ECONNREFUSED;
    close(probe);
    return live;
}

} // namespace

LinkServer::LinkServer(QString service, QString topic, LinkNamespace ns, QObject *parent)
    : QObject(parent), m_service(std::move(service)), m_topic(std::move(topic)), m_ns(std::move(ns))
{
}

LinkServer::~LinkServer()
{
    // A copy: serverGone() may take a conversation out of our children.
    const QObjectList conversations = children();
    for (QObject *child : conversations) {
        if (auto *c = dynamic_cast<Conversation *>(child))
            c->serverGone();
    }
    if (m_listenFd < 0)
        return;
    delete m_notifier;
    close(m_listenFd);
    // Remove the socket file only if it is still ours, not a successor's.
    struct stat st;
    const QByteArray path = QFile::encodeName(m_path);
    if (lstat(path.constData(), &st) == 0 && st.st_ino == m_inode)
        unlink(path.constData());
}

bool LinkServer::listen(QString *error)
{
    const std::optional<QString> path = socketPath(m_ns, m_service);
    if (!path) {
        *error = QStringLiteral("invalid service name");
        return false;
    }
    if (!prepareFolder(m_ns, error))
        return false;
    ignoreBrokenPipes();
    const FolderLock lock(m_ns.path);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(*path);
    memcpy(addr.sun_path, encoded.constData(), encoded.size());

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = errnoText("socket");
        return false;
    }
    auto bindOnce = [&] { return bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0; };
    bool bound = bindOnce();
    if (!bound && errno == EADDRINUSE) {
        if (isLive(addr)) {
            *error = QStringLiteral("service %1 is already served").arg(m_service);
            close(fd);
            return false;
        }
        unlink(encoded.constData());
        bound = bindOnce();
    }
    if (!bound || ::listen(fd, 64) != 0) {
        *error = errnoText("cannot serve");
        close(fd);
        return false;
    }
    struct stat st;
    if (lstat(encoded.constData(), &st) == 0)
        m_inode = st.st_ino;
    if (!m_ns.checkFolder)
        chmod(encoded.constData(), 0777);

    m_listenFd = fd;
    m_path = *path;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LinkServer::acceptPending);
    return true;
}

void LinkServer::acceptPending()
{
    for (;;) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog and the notifier would fire again at
                // once: pause accepting for a moment instead of spinning.
                m_notifier->setEnabled(false);
                QTimer::singleShot(100, m_notifier, [n = m_notifier] { n->setEnabled(true); });
            }
            return;
        }
        const std::optional<uid_t> uid = peerUid(fd);
        if (!uid || *uid != geteuid()) {
            close(fd);
            Q_EMIT conversationClosed(QStringLiteral("peer of another user refused"));
            continue;
        }
        serveConnection(fd);
    }
}

void LinkServer::serveConnection(int fd)
{
    auto socket = std::make_unique<QLocalSocket>();
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        // Qt gives the descriptor back when it cannot take it, and would report the socket
        // connected all the same: no conversation, and the descriptor is ours to close.
        close(fd);
        Q_EMIT conversationClosed(QStringLiteral("cannot take the connection: ") +
                                  socket->errorString());
        return;
    }
    new Conversation(this, socket.release());
}

void LinkServer::addItem(const QString &name)
{
    const QString key = foldName(name);
    m_names.insert(key, name);
    if (!m_items.contains(key))
        m_items.insert(key, QString());
}

std::optional<QString> LinkServer::resolveItem(const QString &name, QString *refusal)
{
    const QString key = foldName(name);
    if (const auto it = m_names.constFind(key); it != m_names.constEnd())
        return *it;
    *refusal = QStringLiteral("no such item");
    if (!m_acceptAny)
        return std::nullopt;
    const auto isControl = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
    if (std::any_of(name.cbegin(), name.cend(), isControl)) {
        *refusal = QStringLiteral("item name not printable");
        return std::nullopt;
    }
    if (m_names.size() >= kMaxAnyItems) {
        *refusal = QStringLiteral("too many items");
        return std::nullopt;
    }
    addItem(name);
    return name;
}

QString LinkServer::itemText(const QString &name) const
{
    return m_items.value(foldName(name));
}

void LinkServer::setItemText(const QString &name, const QString &text)
{
    const QString key = foldName(name);
    if (m_names.contains(key))
        m_items[key] = text;
}

int LinkServer::conversationCount() const
{
    int n = 0;
    for (const QObject *child : children()) {
        if (const auto *c = dynamic_cast<const Conversation *>(child); c && !c->isClosing())
            ++n;
    }
    return n;
}

} // namespace gwlink
