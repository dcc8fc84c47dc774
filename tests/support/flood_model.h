#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// What an IRC server does with the bytes one client sends it, by the flood rule of one server
// family, written after the servers' own code: which lines it parses when, and when it drops
// the client. Time is the server's clock in milliseconds; like the servers, the rules count in
// whole seconds of it. Pure: the scripted server (flood_model_server.h) feeds it what arrives
// on a socket and asks it, on every read and every tick, for what to parse.
namespace testsupport::flood {

enum class Family
{
    // ircu 2.10: every line waits in a receive queue of at most 1024 bytes (more kills the
    // client: "Excess Flood"); a line is parsed while the client's penalty clock runs less
    // than 10 s ahead of the server's, and each line parsed moves it on by 2 s plus 1 s per
    // 120 bytes of its parameters (the penalty clock never lags behind the server's).
    Ircu,
    // ircd-hybrid 8: a receive queue of at most 2560 bytes (more kills: "Excess Flood"); 5
    // lines parsed at once for an unregistered client; after registration 40 every 2 s until
    // the client's first PRIVMSG ends its grace, then 5 at once and 2 more every 2 s (as
    // Debian's 8.2.43 does it). Besides, each user may receive at most 10 messages a second
    // ("floodcount"): past that the server drops them, telling the sender "Message to NICK
    // throttled due to flooding", until the count has gone back to 0 at one a second (after a
    // penalty of 2). One sender cannot reach that once its grace is over; several can.
    Hybrid,
    // ngircd 26: what the server has read waits in a read buffer; it parses at most 3 lines
    // a turn, and takes a second's penalty (reading and parsing nothing) when it has parsed
    // 256 bytes or more in the current second, or left lines in the buffer after 3. It reads
    // 2048 bytes at most at a time, and a buffer that already holds 2048 when it reads
    // closes the connection ("Receive buffer overflow!"), as does a line over 512 bytes.
    Ngircd
};

QString familyName(Family family);

// One client connection's receive side.
class Model
{
public:
    virtual ~Model() = default;

    // What the client wrote arrived at nowMs.
    virtual void receive(const QByteArray &bytes, qint64 nowMs) = 0;
    // The lines (without CR LF) the server parses by nowMs, in order; nothing more once the
    // client has been dropped.
    virtual QList<QByteArray> parse(qint64 nowMs) = 0;
    // Registration done: the rules for registered clients apply from now on.
    virtual void registered(qint64 nowMs) { Q_UNUSED(nowMs); }

    // Why the server dropped the client (its words), once it has.
    std::optional<QString> dropped() const { return m_dropped; }
    // Bytes received and not parsed yet.
    virtual qsizetype waitingBytes() const = 0;

protected:
    void drop(const QString &why)
    {
        if (!m_dropped)
            m_dropped = why;
    }

private:
    std::optional<QString> m_dropped;
};

std::unique_ptr<Model> makeModel(Family family, qint64 nowMs);

// Hybrid's floodcount: what one user may be sent. A family without such a rule takes
// everything.
class TargetRule
{
public:
    explicit TargetRule(Family family) : m_on(family == Family::Hybrid) {}
    // A message to this user from another user at nowMs: false when the server drops it.
    bool accept(qint64 nowMs);

    static constexpr int kFloodCount = 10;

private:
    bool m_on;
    int m_received = 0;
    qint64 m_firstSecond = 0;
    bool m_noticed = false;
};

// The lines complete in buffer, taken off it (CR LF or a lone LF ends a line).
QList<QByteArray> takeLines(QByteArray &buffer, qsizetype maxLines = -1);

} // namespace testsupport::flood
