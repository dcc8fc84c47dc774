#pragma once

#include "companion/proto/outbound.h"
#include "companion/proto/token_bucket.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

class QTimer;

namespace net {

// Where the pump's lines go: the connection, which owns the socket.
class LineWire
{
public:
    virtual ~LineWire() = default;
    // Lines may be written now (connected, registering or registered).
    virtual bool isOpen() const = 0;
    // The game's units may go (registered).
    virtual bool unitsMayGo() const = 0;
    virtual void writeLine(const QByteArray &line) = 0;
    // Hands what was written to the network now; false when that found the connection gone
    // (which the connection has then settled, the pump included).
    virtual bool flushLines() = 0;
    // The queue has run empty while a drain was asked for (setDraining): the pump stops.
    virtual void drained() = 0;
};

// Every line we send, in its order and at its pace. In front the PONG, on an allowance of its
// own (one per line interval), so that a server's PINGs never take the game's turn; then our
// control lines (registration, MONITOR, ISON, our idle PING; an urgent one to the front);
// then the game's units, whole and only once registered, those to a partner not yet back
// held (setHold); last a NICK that tries for our own nick, which is never urgent. Every
// line costs one token of the bucket (burst, then one per interval). Units wait across
// disconnects in a bounded queue; the rest belongs to one connection.
class OutboundPump : public QObject
{
    Q_OBJECT
public:
    struct Pace
    {
        int burst = TokenBucket::kDefaultBurst;
        qint64 intervalMs = TokenBucket::kDefaultIntervalMs;
        qsizetype maxQueuedUnits = outbound::Queue::kDefaultMaxUnits;
    };

    OutboundPump(LineWire &wire, Pace pace, TokenBucket::Clock clock = TokenBucket::steadyClock(),
                 QObject *parent = nullptr);
    ~OutboundPump() override;

    // A new connection is up: it starts with the full allowance at its server.
    void opened();
    // The connection has gone: what belonged to it goes too; a unit cut off goes again whole.
    void lost();

    // A control line; refused (a stderr line, nothing sent) when it is no safe IRC line.
    void sendControl(const QString &command, const QStringList &params, bool urgent = false);
    // Only the latest PING needs its answer: one PONG waits, whatever the server sends.
    void answerPing(const QString &token);
    // One try for our own nick waits, however many reasons come for it.
    void requestRegain(const QByteArray &nickLine);
    void cancelRegain();
    bool regainWaiting() const { return m_regain.has_value(); }

    // Queues a unit; the reason when the oldest had to go to make room.
    std::optional<QString> send(outbound::Unit unit);
    qsizetype queuedUnits() const { return m_units.size(); }

    // Units that must wait now, asked again on every turn.
    void setHold(std::function<outbound::Queue::Hold()> hold) { m_hold = std::move(hold); }
    // While set, the pump calls LineWire::drained() once the units are gone.
    void setDraining(bool draining) { m_draining = draining; }

    // Writes what may go now and arms itself for the rest.
    void pump();

    // What this connection's server has made us keep: control lines, the PONG, the regain.
    qsizetype kept() const;

private:
    LineWire &m_wire;
    TokenBucket m_bucket;
    TokenBucket m_pongBucket; // one PONG per line interval, besides m_bucket
    outbound::Queue m_units;
    std::deque<QByteArray> m_control;
    std::optional<QByteArray> m_pong;
    std::optional<QByteArray> m_regain;
    std::function<outbound::Queue::Hold()> m_hold;
    bool m_draining = false;
    QTimer *m_timer;
};

} // namespace net
