#pragma once

#include "companion/net/server_facts.h"
#include "companion/proto/outbound.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>

class QTimer;

namespace net {

class MonitorList;
class OutboundPump;

// Watches one nick (the partner at the game's door) for leaving IRC, across our reconnects:
// by MONITOR where the server has it (730/731), else by ISON at once and then every interval
// (303). left() follows once each time the nick is seen gone after it was seen online on the
// same connection; not again until it has been seen back. A nick seen before our reconnect
// and not yet on this connection is no departure: its units wait for it (hold()).
class PartnerWatch : public QObject
{
    Q_OBJECT
public:
    PartnerWatch(qint64 isonIntervalMs, const ServerFacts &facts, MonitorList &monitor,
                 OutboundPump &pump, QObject *parent = nullptr);

    // A new connection: nothing seen on it yet.
    void reset();
    // The connection has gone: no more questions on it.
    void lost();

    // The nick to watch (empty: none); a new nick replaces the old.
    void watch(const QString &nick);
    QString watched() const { return m_watch; }

    // The end of the MOTD: the first on a registered connection starts the watch there.
    void endOfMotd();
    // 303, the answer to the oldest ISON not answered yet.
    void isonAnswered(const QStringList &online);
    // 730/731 for one nick ("nick!user@host" or "nick").
    void monitorSaid(const QString &target, bool online);
    // The server's MONITOR list had no room for nick (734).
    void monitorRefused(const QString &nick);

    // Which units wait for the watched nick's return after our reconnect (none: empty).
    outbound::Queue::Hold hold() const;

    // Questions asked and not answered yet: a server that never answers must not make us
    // keep more and more of them.
    static constexpr std::size_t kMaxAsked = 8;

Q_SIGNALS:
    // The watched nick has left IRC (quit, lost its connection or changed nick).
    void left(const QString &nick);

private:
    void start();
    void stop();
    void askIson();
    void seen(bool online);
    bool isWatched(const QString &nick) const;

    const ServerFacts &m_facts;
    MonitorList &m_monitor;
    OutboundPump &m_pump;
    QTimer *m_isonTimer;
    QString m_watch;
    // Seen on IRC since the watch began or its last departure, on this connection or before.
    bool m_online = false;
    // Of this connection:
    bool m_welcomed = false;     // past the end of the MOTD
    std::deque<QString> m_asked; // the nick of each ISON not answered yet, in order
    bool m_seenHere = false;     // the watched nick seen on IRC on this connection
    bool m_missedHere = false;   // ... and said missing here before it was seen
};

} // namespace net
