/*
 * Decides which waiting line goes to the wire next and when to look again. Everything that queues
 * a line ends in pump(), which tries the PONG, then control lines, then the game's units, then the
 * NICK that regains our own, and sets one timer for the earliest line still held back. All of them
 * draw on a shared allowance, though the PONG and the first registration lines are charged without
 * waiting for it. opened() prepares the allowance for a connection, and lost() drops all but the
 * units.
 */
#include "companion/net/outbound_pump.h"

#include "companion/net/status_line.h"
#include "companion/proto/irc_message.h"

#include <QTimer>

namespace net {

// m_allowance is built from m_fixed and m_pongBucket from m_allowance, so the class has to declare
// them in that order.
OutboundPump::OutboundPump(LineWire &wire, Pace pace, TokenBucket::Clock clock, QObject *parent)
    : QObject(parent), m_wire(wire), m_fixed(pace.fixed),
      m_allowance(m_fixed ? *m_fixed : pacing::profileOf(pacing::Family::Unknown), clock),
      m_pongBucket(clock, 1, m_allowance.profile().lineMs), m_units(pace.maxQueuedUnits),
      m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &OutboundPump::pump);
}

OutboundPump::~OutboundPump() = default;

void OutboundPump::opened()
{
    // The family found on the last connection is kept, so a reconnect starts with its pacing
    // before the server has said what it is.
    if (!m_fixed)
        m_allowance.setProfile(pacing::profileOf(m_family));
    m_allowance.reset();
    m_pongBucket.setIntervalMs(m_allowance.profile().lineMs);
    m_pongBucket.refill();
    m_registrationLeft = m_allowance.profile().registrationLines;
}

bool OutboundPump::setFamily(pacing::Family family)
{
    const bool changed = family != m_family;
    m_family = family;
    // Fixed pacing stays in force; false tells the caller there is no new pacing to report.
    if (m_fixed)
        return false;
    if (changed || m_allowance.profile().family != family) {
        m_allowance.setProfile(pacing::profileOf(family));
        m_pongBucket.setIntervalMs(m_allowance.profile().lineMs);
        // The new profile may let a waiting line go sooner than the timer was set for.
        pump();
    }
    return changed;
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
    // Urgent lines pass those already waiting, so two urgent ones in a row leave in reverse order.
    if (urgent)
        m_control.push_front(*line);
    else
        m_control.push_back(*line);
    pump();
}

void OutboundPump::answerPing(const QString &token)
{
    // One slot: a newer PING replaces an unsent answer, so a flood of them cannot pile up. A token
    // that cannot be formatted leaves no PONG.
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

void OutboundPump::write(const QByteArray &line)
{
    m_wire.writeLine(line);
    m_allowance.charge(line.size());
}

void OutboundPump::pump()
{
    if (!m_wire.isOpen())
        return;
    // The PONG goes on its own allowance, but the server counts it all the same.
    if (m_pong && m_pongBucket.tryTake()) {
        write(*m_pong);
        m_pong.reset();
    }
    const bool registered = m_wire.unitsMayGo();
    // With 3 registration lines left and 5 queued, three go at once and the other two wait until
    // the allowance fits them. The order is kept: a front line that does not fit holds back those
    // behind it.
    while (!m_control.empty()) {
        // Registration goes at once, as far as the profile lets it: it is counted, and what
        // follows 001 waits for it instead.
        const bool atOnce = !registered && m_registrationLeft > 0;
        if (!atOnce && !m_allowance.fits({m_control.front().size()}))
            break;
        if (atOnce)
            --m_registrationLeft;
        write(m_control.front());
        m_control.pop_front();
    }
    // The game's units wait for registration, and for our own lines to go first.
    const outbound::Queue::Hold held = m_hold ? m_hold() : outbound::Queue::Hold();
    const qsizetype queued = m_units.size();
    if (m_control.empty() && registered) {
        for (const QByteArray &line : m_units.takeDue(m_allowance, held))
            m_wire.writeLine(line); // (takeDue has charged them)
        // The regaining NICK goes only once no unit is left, so it never delays the game.
        if (m_regain && m_units.isEmpty() && m_allowance.fits({m_regain->size()})) {
            const QByteArray line = *m_regain;
            m_regain.reset();
            write(line);
        }
        if (m_draining && m_units.isEmpty()) {
            // Cleared before the call, so that a pump() from inside drained() does not report it
            // twice.
            m_draining = false;
            m_wire.drained();
            return;
        }
    }
    // Only units are counted here, not control lines, the PONG or the NICK.
    const qsizetype sent = queued - m_units.size();
    // What was written leaves now, not after a further turn of the event loop.
    if (!m_wire.flushLines())
        return;
    // -1 means nothing is waiting; due() keeps the shortest wait it is given.
    qint64 wait = -1;
    auto due = [&wait](qint64 ms) { wait = wait < 0 ? ms : qMin(wait, ms); };
    if (m_pong)
        due(m_pongBucket.msUntilNext());
    if (!m_control.empty()) {
        due(!registered && m_registrationLeft > 0
                ? 0
                : m_allowance.msUntilFits({m_control.front().size()}));
    } else if (registered) {
        if (const qint64 ms = m_units.msUntilDue(m_allowance, held); ms >= 0)
            due(ms);
        else if (m_regain && m_units.isEmpty())
            due(m_allowance.msUntilFits({m_regain->size()}));
    }
    if (wait >= 0) {
        wait = qMax<qint64>(wait, 1);
        // A timer that fires sooner is left alone, since pump() works the wait out again: with 400
        // ms remaining, a wait of 900 changes nothing, while one of 100 restarts it.
        if (!m_timer->isActive() || m_timer->remainingTime() > wait)
            m_timer->start(int(wait));
    }
    // Last: a slot may hand over the next unit, and pump again.
    for (qsizetype i = 0; i < sent; ++i)
        Q_EMIT unitSent();
}

} // namespace net
