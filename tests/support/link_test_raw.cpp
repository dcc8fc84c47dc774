/*
 * Frame bytes and a synchronous conversation over a non-blocking Unix socket, driven by poll()
 * instead of an event loop. Received bytes gather in m_in: readFrame() decodes from its front and
 * calls fill() until a whole frame is there, while waitClosed() uses the same fill() and throws
 * the bytes away. Connecting first closes the old socket and empties m_in, so nothing carries over
 * from one conversation to the next.
 */
#include "support/link_test_raw.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

QByteArray frameBytes(gwlink::Op op, quint32 seq, const QStringList &fields)
{
    const std::optional<QByteArray> bytes = gwlink::encodeFrame({op, seq, fields});
    if (!bytes)
        qFatal("frameBytes: not an encodable frame");
    return *bytes;
}

bool RawLinkSocket::connectTo(const gwlink::LinkNamespace &ns, const QString &service,
                              QString *error)
{
    close();
    QString why;
    m_fd = gwlink::connectService(ns, service, &why);
    if (m_fd < 0 && error)
        *error = why;
    return m_fd >= 0;
}

bool RawLinkSocket::connectPath(const QString &path)
{
    close();
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un addr{};
    // The path has to leave room for the terminating NUL, which the zeroed addr supplies. With
    // Linux's 108-byte sun_path, 107 bytes pass and 108 are refused.
    if (encoded.size() >= qsizetype(sizeof addr.sun_path))
        return false;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return false;
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    return true;
}

void RawLinkSocket::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_in.clear();
}

bool RawLinkSocket::send(const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // One call may take only part of the bytes, so sent marks where the next begins.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n =
            ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{m_fd, POLLOUT, 0};
            ::poll(&p, 1, 10000);
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

bool RawLinkSocket::fill(std::chrono::steady_clock::time_point deadline, bool *timedOut)
{
    *timedOut = false;
    for (;;) {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            m_in.append(chunk, n);
            return true;
        }
        // End of stream and a real error both leave timedOut false, which is how waitClosed()
        // tells a closed peer from a silent one. errno means something only when n is negative, so
        // n == 0 is tested first.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Checked after recv(), so bytes already waiting are taken even with a zero time-out. It
        // also keeps a negative time from poll(), which would wait without limit.
        if (left.count() <= 0) {
            *timedOut = true;
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        ::poll(&p, 1, int(left.count()));
    }
}

std::optional<gwlink::Frame> RawLinkSocket::readFrame(std::chrono::milliseconds timeout)
{
    // One deadline covers the whole frame: a peer that sends it in small pieces does not extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const gwlink::Decoded d = gwlink::decodeFrame(m_in);
        if (d.status == gwlink::Decoded::Status::Ok) {
            // Only this frame's bytes go. If one recv() brought two frames, the next call returns
            // the second without touching the socket.
            m_in.remove(0, d.consumed);
            return d.frame;
        }
        if (d.status == gwlink::Decoded::Status::Bad)
            return std::nullopt;
        bool timedOut = false;
        if (!fill(deadline, &timedOut))
            return std::nullopt;
    }
}

bool RawLinkSocket::waitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool timedOut = false;
        if (!fill(deadline, &timedOut))
            return !timedOut;
        m_in.clear();
    }
}

} // namespace testsupport
