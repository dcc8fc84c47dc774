#include "companion/net/partner_watch.h"

#include "companion/net/monitor_list.h"
#include "companion/net/outbound_pump.h"
#include "companion/net/status_line.h"
#include "companion/proto/irc_message.h"

#include <QTimer>

#include <algorithm>

namespace net {

PartnerWatch::PartnerWatch(qint64 isonIntervalMs, const ServerFacts &facts, MonitorList &monitor,
                           OutboundPump &pump, QObject *parent)
    : QObject(parent), m_facts(facts), m_monitor(monitor), m_pump(pump),
      m_isonTimer(new QTimer(this))
{
    m_isonTimer->setInterval(int(qMax<qint64>(isonIntervalMs, 100)));
    connect(m_isonTimer, &QTimer::timeout, this, &PartnerWatch::askIson);
}

void PartnerWatch::reset()
{
    m_welcomed = false;
    m_asked.clear();
    m_seenHere = false;
    m_missedHere = false;
}

void PartnerWatch::lost()
{
    m_isonTimer->stop();
}

bool PartnerWatch::isWatched(const QString &nick) const
{
    return !m_watch.isEmpty() && irc::foldNick(nick) == irc::foldNick(m_watch);
}

void PartnerWatch::watch(const QString &nick)
{
    if (irc::foldNick(nick) == irc::foldNick(m_watch) && nick.isEmpty() == m_watch.isEmpty()) {
        m_watch = nick;
        return;
    }
    stop();
    m_watch = nick;
    m_online = false;
    m_seenHere = false;
    m_missedHere = false;
    if (m_welcomed)
        start();
    // Units that waited for the old nick's return wait no more.
    m_pump.pump();
}

void PartnerWatch::endOfMotd()
{
    if (!m_facts.registered || m_welcomed)
        return;
    m_welcomed = true;
    start();
}

void PartnerWatch::start()
{
    if (m_watch.isEmpty() || !m_facts.registered)
        return;
    if (m_facts.monitor && !m_facts.monitorFull) {
        // The server answers at once (730 or 731) and then on every change.
        m_monitor.addWatched(m_watch);
        return;
    }
    askIson();
    m_isonTimer->start();
}

void PartnerWatch::stop()
{
    m_isonTimer->stop();
    m_monitor.removeWatched();
}

void PartnerWatch::monitorRefused(const QString &nick)
{
    const QString listed = m_monitor.watched();
    if (m_watch.isEmpty() || listed.isEmpty() || irc::foldNick(nick) != irc::foldNick(listed) ||
        !isWatched(nick))
        return;
    // Never on the list, so no news would ever come from it: ask instead.
    m_monitor.watchedRefused();
    statusLine(QStringLiteral("the server's MONITOR list is full: asking with ISON whether %1 "
                              "is on IRC")
                   .arg(m_watch));
    askIson();
    m_isonTimer->start();
}

void PartnerWatch::askIson()
{
    if (m_watch.isEmpty() || !m_facts.registered || m_asked.size() >= kMaxAsked)
        return;
    m_asked.push_back(m_watch);
    m_pump.sendControl(QStringLiteral("ISON"), {m_watch});
}

void PartnerWatch::isonAnswered(const QStringList &online)
{
    // The answers come in the order of the questions; one about a nick no longer watched is
    // no news of this one.
    if (m_asked.empty())
        return;
    const QString asked = m_asked.front();
    m_asked.pop_front();
    if (!isWatched(asked))
        return;
    seen(std::any_of(online.begin(), online.end(), [&](const QString &nick) {
        return irc::foldNick(nick) == irc::foldNick(asked);
    }));
}

void PartnerWatch::monitorSaid(const QString &target, bool online)
{
    if (isWatched(target.section(QLatin1Char('!'), 0, 0)))
        seen(online);
}

void PartnerWatch::seen(bool online)
{
    // A departure needs an arrival first: a nick that was never seen on IRC since the door
    // named it (a typing slip, a peer long gone) has not left.
    if (online) {
        if (!m_seenHere)
            statusLine(QStringLiteral("%1 is on IRC").arg(m_watch));
        m_online = true;
        m_seenHere = true;
        // What waited for the partner's return goes now.
        m_pump.pump();
        return;
    }
    if (!m_online)
        return;
    if (!m_seenHere) {
        // Seen before our reconnect, not yet on this connection: after a server restart the
        // partner's client is on its way back as we were, and is no departure. Only a nick
        // that leaves while we both are on this server counts.
        if (!m_missedHere)
            statusLine(
                QStringLiteral("%1 is not back on IRC yet: messages to %1 wait").arg(m_watch));
        m_missedHere = true;
        return;
    }
    m_online = false;
    m_seenHere = false;
    statusLine(QStringLiteral("%1 has left IRC").arg(m_watch));
    Q_EMIT left(m_watch);
}

outbound::Queue::Hold PartnerWatch::hold() const
{
    // The partner was on IRC before our connection went and this one has not seen it yet:
    // a message sent now could find no such nick (a server restart, its client still
    // reconnecting) and be lost, so it waits for the partner's return. Other nicks' go on.
    if (m_watch.isEmpty() || !m_online || m_seenHere)
        return {};
    return [watch = irc::foldNick(m_watch)](const outbound::Unit &unit) {
        return irc::foldNick(unit.target) == watch;
    };
}

} // namespace net
