#pragma once

#include "link/link_frame.h"
#include "link/link_namespace.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace testsupport {

// The bytes of one frame; the frame must be encodable.
QByteArray frameBytes(gwlink::Op op, quint32 seq, const QStringList &fields = {});

// A conversation on a bare socket that sends exactly the bytes it is given, for tests that
// break the protocol on purpose. Never runs an event loop.
class RawLinkSocket
{
public:
    RawLinkSocket() = default;
    ~RawLinkSocket() { close(); }
    RawLinkSocket(const RawLinkSocket &) = delete;
    RawLinkSocket &operator=(const RawLinkSocket &) = delete;

    // Through connectService, with its folder and peer checks.
    bool connectTo(const gwlink::LinkNamespace &ns, const QString &service,
                   QString *error = nullptr);
    // A plain connect to a socket path, with no checks at all.
    bool connectPath(const QString &path);
    // Takes over an accepted, non-blocking socket: the server's end of a conversation.
    void adopt(int fd)
    {
        close();
        m_fd = fd;
    }
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void close();

    bool send(const QByteArray &bytes);
    // The next whole frame from the peer, or nothing on time-out, end of stream or a bad frame.
    std::optional<gwlink::Frame> readFrame(std::chrono::milliseconds timeout);
    // True once the peer has closed (end of stream or reset) within the time-out; frames
    // that arrive before are skipped.
    bool waitClosed(std::chrono::milliseconds timeout);

private:
    // Reads what is there, waiting up to the time-out; false on end of stream or error.
    bool fill(std::chrono::steady_clock::time_point deadline, bool *timedOut);

    int m_fd = -1;
    QByteArray m_in;
};

} // namespace testsupport
