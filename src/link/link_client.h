#pragma once

#include "link/link_namespace.h"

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
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultTimeout{20000};

    // Why the last call failed.
    enum class Failure
    {
        None,
        NotLinked,      // no conversation was open
        NoServer,       // connecting failed: nobody serves the service, or not for this user
        Lost,           // the server went before it answered this call in any way
        LostAfterTaken, // the server went after its TAKEN: it had the request
        TimedOut,
        Refused, // NACK
        Bad,     // a reply that does not fit, a frame too large, a bad frame
    };

    explicit LinkClient(LinkNamespace ns = LinkNamespace::standard());
    ~LinkClient();
    LinkClient(const LinkClient &) = delete;
    LinkClient &operator=(const LinkClient &) = delete;

    // Connects and opens a conversation on topic; fails when no server answers for them.
    bool open(const QString &service, const QString &topic, QString *error = nullptr);
    // The same with a deadline of the caller's instead of the time-out, so that several calls
    // can share one budget.
    bool open(const QString &service, const QString &topic, Clock::time_point deadline,
              QString *error);
    bool isOpen() const { return m_fd >= 0; }
    void close();

    // Returns once the server has acknowledged (true) or refused, gone or timed out (false).
    // A reply that comes after its time-out is discarded by a later call.
    bool poke(const QString &item, const QString &text, QString *error = nullptr);
    bool poke(const QString &item, const QString &text, Clock::time_point deadline, QString *error);
    std::optional<QString> request(const QString &item, QString *error = nullptr);

    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    Failure lastFailure() const { return m_failure; }

private:
    std::optional<Frame> exchange(const Frame &request, Clock::time_point deadline, QString *error);
    bool sendAll(const QByteArray &bytes, Clock::time_point deadline, QString *error);
    std::optional<Frame> awaitReply(quint32 seq, Clock::time_point deadline, QString *error);
    void fail(QString *error, Failure failure, const QString &why, bool closeLink);
    void failOnReply(QString *error, const Frame &reply);

    LinkNamespace m_ns;
    int m_fd = -1;
    quint32 m_nextSeq = 1;
    QByteArray m_in;
    std::chrono::milliseconds m_timeout = kDefaultTimeout;
    Failure m_failure = Failure::None;
};

} // namespace gwlink
