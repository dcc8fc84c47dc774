#pragma once

#include <QString>

namespace net {

class OutboundPump;

// The server's MONITOR list as two users share it: the nick keeper (our own nick, while we
// win it back) and the partner watch (the partner's nick). Each takes off only its own nick,
// and a nick both need stays on the list until neither does.
class MonitorList
{
public:
    // ownNick: the nick we ask for, the one the keeper lists.
    MonitorList(OutboundPump &pump, QString ownNick);

    // A new connection: its server's list starts empty.
    void reset();

    // Our own nick onto the list (MONITOR + NICK), once.
    void addOwn();
    // Off again, unless the watch needs it.
    void removeOwn();
    bool ownListed() const { return m_own; }
    // The server could not list our own nick (734): nothing to take off.
    void ownRefused() { m_own = false; }

    // The watched nick onto the list; no line when our own nick there is the same.
    void addWatched(const QString &nick);
    // Off again, unless our own nick there is the same. Nothing when none is listed.
    void removeWatched();
    // The watched nick as it is on the list; empty when none.
    QString watched() const { return m_watched; }
    // The server could not list the watched nick (734).
    void watchedRefused() { m_watched.clear(); }

private:
    bool isOwn(const QString &nick) const;

    OutboundPump &m_pump;
    QString m_ownNick;
    bool m_own = false;
    QString m_watched;
};

} // namespace net
