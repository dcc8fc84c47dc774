#pragma once

#include "platform/link_namespace.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace gwlink {

struct Frame;

// The synchronous client: every call waits on this connection alone and never runs an event
// loop, so a caller's state cannot change under it.
class LinkClient
{
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{20000};

    explicit LinkClient(LinkNamespace ns = LinkNamespace::standard());
    ~LinkClient();
    LinkClient(const LinkClient &) = delete;
    LinkClient &operator=(const LinkClient &) = delete;

    // Connects and opens a conversation on topic; fails when no server answers for them.
    bool open(const QString &service, const QString &topic, QString *error = nullptr);
    bool isOpen() const { return m_fd >= 0; }
    void close();

    // Returns once the server has acknowledged (true) or refused, gone or timed out (false).
    // A reply that comes after its time-out is discarded by a later call.
    bool poke(const QString &item, const QString &text, QString *error = nullptr);
    std::optional<QString> request(const QString &item, QString *error = nullptr);

    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

private:
    using Clock = std::chrono::steady_clock;
    std::optional<Frame> exchange(const Frame &request, QString *error);
    bool sendAll(const QByteArray &bytes, Clock::time_point deadline, QString *error);
    std::optional<Frame> awaitReply(quint32 seq, Clock::time_point deadline, QString *error);
    void fail(QString *error, const QString &why, bool closeLink);

    LinkNamespace m_ns;
    int m_fd = -1;
    quint32 m_nextSeq = 1;
    QByteArray m_in;
    std::chrono::milliseconds m_timeout = kDefaultTimeout;
};

} // namespace gwlink
