#pragma once

#include "companion/proto/outbound.h"
#include "companion/proto/pacing.h"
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
// then the game's units, whole and only once registered, in the queue's order (a move ahead
// of chat; proto/outbound.h), those to a partner not yet back held (setHold); last a NICK
// that tries for our own nick, which is never urgent. Every line, the PONG and registration
// too, is charged to the connection's allowance with its server (proto/pacing.h), by the
// profile of the server's family once it has said what it is, or by what --burst and
// --line-interval-ms ask for; registration lines go at once, up to the profile's number of
// them. Units wait across disconnects in a bounded queue; the rest belongs to one
// connection.
class OutboundPump : public QObject
{
    Q_OBJECT
public:
    struct Pace
    {
        // What the command line asked for in place of the server's profile; none: the
        // profile of the server's family.
        std::optional<pacing::Profile> fixed;
        qsizetype maxQueuedUnits = outbound::Queue::kDefaultMaxUnits;

        // Lines alone: burst at once, then one per intervalMs (0: unpaced).
        static Pace lines(int burst, qint64 intervalMs,
                          qsizetype maxQueuedUnits = outbound::Queue::kDefaultMaxUnits)
        {
            return {pacing::fixedProfile(burst, intervalMs), maxQueuedUnits};
        }
    };

    OutboundPump(LineWire &wire, Pace pace, TokenBucket::Clock clock = TokenBucket::steadyClock(),
                 QObject *parent = nullptr);
    ~OutboundPump() override;

    // A new connection is up: it starts with nothing owed at its server, by the profile of
    // the family the last connection's server said it was (the same server, most likely).
    void opened();
    // The connection has gone: what belonged to it goes too; a unit cut off goes again whole.
    void lost();
    // The server has said what it is (004, 005): from now on its family's profile (what it
    // has been sent on this connection counted again by it). True when that changed the
    // profile in force.
    bool setFamily(pacing::Family family);
    const pacing::Profile &profile() const { return m_allowance.profile(); }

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

Q_SIGNALS:
    // A unit has gone whole (after the pump's turn, so that a slot may send the next).
    void unitSent();

private:
    void write(const QByteArray &line);

    LineWire &m_wire;
    std::optional<pacing::Profile> m_fixed;
    pacing::Family m_family = pacing::Family::Unknown; // as the last server said
    pacing::Allowance m_allowance;
    TokenBucket m_pongBucket;   // one PONG per line interval, besides the allowance
    int m_registrationLeft = 0; // registration lines that may still go at once
    outbound::Queue m_units;
    std::deque<QByteArray> m_control;
    std::optional<QByteArray> m_pong;
    std::optional<QByteArray> m_regain;
    std::function<outbound::Queue::Hold()> m_hold;
    bool m_draining = false;
    QTimer *m_timer;
};

} // namespace net
