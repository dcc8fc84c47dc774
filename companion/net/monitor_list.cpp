/*
 * Turns what the keeper and the watch want into MONITOR + and - lines on the pump's control queue.
 * A flag and one nick record what the server's list holds. Each change updates that record first,
 * and a line goes out only where the other user does not cover the same nick, compared
 * case-folded.
 */
#include "companion/net/monitor_list.h"

#include "companion/net/outbound_pump.h"
#include "companion/proto/irc_message.h"

namespace net {

MonitorList::MonitorList(OutboundPump &pump, QString ownNick)
    : m_pump(pump), m_ownNick(std::move(ownNick))
{
}

void MonitorList::reset()
{
    m_own = false;
    m_watched.clear();
}

bool MonitorList::isOwn(const QString &nick) const
{
    return irc::foldNick(nick) == irc::foldNick(m_ownNick);
}

void MonitorList::addOwn()
{
    if (m_own)
        return;
    m_own = true;
    m_pump.sendControl(QStringLiteral("MONITOR"), {QStringLiteral("+"), m_ownNick});
}

void MonitorList::removeOwn()
{
    if (!m_own)
        return;
    m_own = false;
    if (!isOwn(m_watched))
        m_pump.sendControl(QStringLiteral("MONITOR"), {QStringLiteral("-"), m_ownNick});
}

void MonitorList::addWatched(const QString &nick)
{
    // A regain's MONITOR + already asked: its answer came for the same nick.
    const bool listed = m_own && isOwn(nick);
    // The previous nick is overwritten without a MONITOR -, so removeWatched has to come first
    // when one is replaced.
    m_watched = nick;
    if (!listed)
        m_pump.sendControl(QStringLiteral("MONITOR"), {QStringLiteral("+"), nick});
}

void MonitorList::removeWatched()
{
    if (m_watched.isEmpty())
        return;
    const QString old = m_watched;
    m_watched.clear();
    if (!(m_own && isOwn(old)))
        m_pump.sendControl(QStringLiteral("MONITOR"), {QStringLiteral("-"), old});
}

} // namespace net
