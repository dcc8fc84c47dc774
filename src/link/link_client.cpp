/*
 * Runs one blocking exchange at a time over a Unix stream socket. open(), poke() and request()
 * each build a frame with a fresh sequence number and pass it to exchange(), which encodes it,
 * sends it and waits for the frame with the same number; the caller then judges that reply by its
 * operation. Bytes received gather in m_in, which outlives a call, so a partial frame or a late
 * reply is finished by a later one. Failures end up in m_failure and, if the caller gave a
 * pointer, in *error; those that ruin the stream also close it.
 */
#include "link/link_client.h"

#include "link/link_frame.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwlink {

LinkClient::LinkClient(LinkNamespace ns) : m_ns(std::move(ns)) {}

LinkClient::~LinkClient()
{
    close();
}

void LinkClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // The value isOpen() and exchange() test; it also keeps a second close() from closing a
    // descriptor number that has since been reused.
    m_fd = -1;
    // Left in place, bytes of the old stream would be decoded ahead of the next server's replies.
    m_in.clear();
}

void LinkClient::fail(QString *error, Failure failure, const QString &why, bool closeLink)
{
    m_failure = failure;
    if (error)
        *error = why;
    if (closeLink)
        close();
}

// Leaves the link open: the reply was a whole frame, so the stream still stands at a frame
// boundary. open() closes it itself.
void LinkClient::failOnReply(QString *error, const Frame &reply)
{
    if (reply.op == Op::Nack)
        fail(error, Failure::Refused, reply.fields.value(0), false);
    else
        fail(error, Failure::Bad, QStringLiteral("bad reply"), false);
}

bool LinkClient::open(const QString &service, const QString &topic, QString *error)
{
    return open(service, topic, Clock::now() + m_timeout, error);
}

bool LinkClient::open(const QString &service, const QString &topic, Clock::time_point deadline,
                      QString *error)
{
    // Ends any earlier conversation first, so a failed open() leaves the client closed, not on its
    // old link.
    close();
    m_failure = Failure::None;
    QString why;
    m_fd = connectService(m_ns, service, &why);
    if (m_fd < 0) {
        fail(error, Failure::NoServer, why, false);
        return false;
    }
    const std::optional<Frame> reply = exchange(
        {Op::Connect, m_nextSeq++, {QString::number(kProtocolVersion), topic}}, deadline, error);
    if (!reply) {
        // After a time-out the descriptor is still open; closing it here keeps isOpen() true only
        // after an ACK. close() leaves m_failure as exchange() set it.
        close();
        return false;
    }
    if (reply->op != Op::Ack) {
        failOnReply(error, *reply);
        close();
        return false;
    }
    return true;
}

bool LinkClient::poke(const QString &item, const QString &text, QString *error)
{
    return poke(item, text, Clock::now() + m_timeout, error);
}

bool LinkClient::poke(const QString &item, const QString &text, Clock::time_point deadline,
                      QString *error)
{
    const std::optional<Frame> reply =
        exchange({Op::Poke, m_nextSeq++, {item, text}}, deadline, error);
    if (!reply)
        return false;
    if (reply->op == Op::Ack)
        return true;
    failOnReply(error, *reply);
    return false;
}

std::optional<QString> LinkClient::request(const QString &item, QString *error)
{
    const std::optional<Frame> reply =
        exchange({Op::Request, m_nextSeq++, {item}}, Clock::now() + m_timeout, error);
    if (!reply)
        return std::nullopt;
    if (reply->op == Op::Data)
        return reply->fields.value(0);
    failOnReply(error, *reply);
    return std::nullopt;
}

std::optional<Frame> LinkClient::exchange(const Frame &request, Clock::time_point deadline,
                                          QString *error)
{
    m_failure = Failure::None;
    if (m_fd < 0) {
        fail(error, Failure::NotLinked, QStringLiteral("not linked"), false);
        return std::nullopt;
    }
    // Encoded before anything is sent, so a text that is too large leaves the stream untouched and
    // the link usable.
    const std::optional<QByteArray> bytes = encodeFrame(request);
    if (!bytes) {
        fail(error, Failure::Bad, QStringLiteral("text too large for one frame"), false);
        return std::nullopt;
    }
    if (!sendAll(*bytes, deadline, error))
        return std::nullopt;
    return awaitReply(request.seq, deadline, error);
}

// Waits for fd to become ready for events; false on time-out.
static bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Worked out anew each round, so signals cannot stretch the wait. The cast truncates: with
        // 0.9 ms left the count is 0, which is a time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(left.count()));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // let the following call report the error
    }
}

// The deadline matters only once the socket would block; a frame that fits the socket's buffer
// goes out even if the deadline has passed. MSG_NOSIGNAL turns a vanished peer into an error
// return instead of SIGPIPE.
bool LinkClient::sendAll(const QByteArray &bytes, Clock::time_point deadline, QString *error)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            // The socket may take part of a frame: if 60 of 100 bytes went, the next round sends
            // 40 from offset 60.
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(m_fd, POLLOUT, deadline))
                continue;
            // A frame cut short would leave the stream without frame boundaries.
            fail(error, Failure::TimedOut, QStringLiteral("timed out"), sent > 0);
            return false;
        }
        fail(error, Failure::Lost, QStringLiteral("the server has gone"), true);
        return false;
    }
    return true;
}

std::optional<Frame> LinkClient::awaitReply(quint32 seq, Clock::time_point deadline, QString *error)
{
    bool taken = false;
    for (;;) {
        // Decoding comes before reading because one recv() can bring several frames; waiting first
        // could time out with the answer already in m_in.
        const Decoded d = decodeFrame(m_in);
        if (d.status == Decoded::Status::Bad) {
            fail(error, Failure::Bad, QStringLiteral("bad frame from the server: ") + d.error,
                 true);
            return std::nullopt;
        }
        if (d.status == Decoded::Status::Ok) {
            m_in.remove(0, d.consumed);
            // TAKEN only says the handler started, and older replies answer pokes that timed out.
            if (d.frame.seq == seq && d.frame.op == Op::Taken)
                taken = true;
            else if (d.frame.seq == seq)
                return d.frame;
            continue;
        }
        // A frame may be larger than the chunk: the largest, 65540 bytes with its length prefix,
        // needs at least five rounds.
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            m_in.append(chunk, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(m_fd, POLLIN, deadline))
                continue;
            // The link stays open. If poke 5 times out here, its late ACK is met while poke 6
            // waits, fails the sequence comparison and is dropped.
            fail(error, Failure::TimedOut, QStringLiteral("timed out"), false);
            return std::nullopt;
        }
        // Reached when recv() returns 0, the server's orderly close, as well as on errors.
        fail(error, taken ? Failure::LostAfterTaken : Failure::Lost,
             QStringLiteral("the server has gone"), true);
        return std::nullopt;
    }
}

} // namespace gwlink
