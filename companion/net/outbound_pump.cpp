#include "companion/net/outbound_pump.h"

#include "companion/net/status_line.h"
#include "companion/proto/irc_message.h"

#include <QTimer>

namespace net {

OutboundPump::OutboundPump(LineWire &wire, Pace pace, TokenBucket::Clock clock, QObject *parent)
    : QObject(parent), m_wire(wire), m_bucket(clock, pace.burst, pace.intervalMs),
      m_pongBucket(clock, 1, pace.intervalMs), m_units(pace.maxQueuedUnits),
      m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &OutboundPump::pump);
}

OutboundPump::~OutboundPump() = default;

void OutboundPump::opened()
{
    m_bucket.refill();
    m_pongBucket.refill();
}

void OutboundPump::lost()
{
    m_timer->stop();
    m_control.clear();
    m_pong.reset();
    m_regain.reset();
    m_draining = false;
    m_units.connectionLost();
}

void OutboundPump::sendControl(const QString &command, const QStringList &params, bool urgent)
{
    const std::optional<QByteArray> line = irc::formatLine(command, params);
    if (!line) {
        statusLine(QStringLiteral("cannot send %1: not a safe IRC line").arg(command));
        return;
    }
    if (urgent)
        m_control.push_front(*line);
    else
        m_control.push_back(*line);
    pump();
}

void OutboundPump::answerPing(const QString &token)
{
    m_pong = irc::formatLine(QStringLiteral("PONG"), {token});
    pump();
}

void OutboundPump::requestRegain(const QByteArray &nickLine)
{
    m_regain = nickLine;
    pump();
}

void OutboundPump::cancelRegain()
{
    m_regain.reset();
}

std::optional<QString> OutboundPump::send(outbound::Unit unit)
{
    std::optional<QString> dropped = m_units.push(std::move(unit));
    if (dropped)
        statusLine(*dropped);
    pump();
    return dropped;
}

qsizetype OutboundPump::kept() const
{
    return qsizetype(m_control.size()) + (m_pong ? 1 : 0) + (m_regain ? 1 : 0);
}

void OutboundPump::pump()
{
    if (!m_wire.isOpen())
        return;
    if (m_pong && m_pongBucket.tryTake()) {
        m_wire.writeLine(*m_pong);
        m_pong.reset();
    }
    while (!m_control.empty() && m_bucket.tryTake()) {
        m_wire.writeLine(m_control.front());
        m_control.pop_front();
    }
    // The game's units wait for registration, and for our own lines to go first.
    const bool registered = m_wire.unitsMayGo();
    const outbound::Queue::Hold held = m_hold ? m_hold() : outbound::Queue::Hold();
    if (m_control.empty() && registered) {
        for (const QByteArray &line : m_units.takeDue(m_bucket, held))
            m_wire.writeLine(line);
        if (m_regain && m_units.isEmpty() && m_bucket.tryTake()) {
            const QByteArray line = *m_regain;
            m_regain.reset();
            m_wire.writeLine(line);
        }
        if (m_draining && m_units.isEmpty()) {
            m_draining = false;
            m_wire.drained();
            return;
        }
    }
    // What was written leaves now, not after a further turn of the event loop.
    if (!m_wire.flushLines())
        return;
    qint64 wait = -1;
    auto due = [&wait](qint64 ms) { wait = wait < 0 ? ms : qMin(wait, ms); };
    if (m_pong)
        due(m_pongBucket.msUntilNext());
    if (!m_control.empty() || (registered && (m_units.hasDue(held) || m_regain)))
        due(m_bucket.msUntilNext());
    if (wait < 0)
        return;
    wait = qMax<qint64>(wait, 1);
    if (!m_timer->isActive() || m_timer->remainingTime() > wait)
        m_timer->start(int(wait));
}

} // namespace net
