/*
 * One flag, m_troubleSaid, reduces the client's stream of failures and registrations to one
 * trouble notice for each outage, with one all-clear to match.
 */
#include "companion/notify/connection_notices.h"

namespace notify {

ConnectionNotices::ConnectionNotices(QString server) : m_server(std::move(server)) {}

std::optional<Notice> ConnectionNotices::attemptFailed(const QString &reason)
{
    if (m_troubleSaid)
        return std::nullopt;
    m_troubleSaid = true;
    return Notice{QStringLiteral("IRC Gridwick: no connection to IRC"),
                  QStringLiteral("gridwick-irc cannot connect to %1: %2. It keeps trying; the "
                                 "game's messages wait until it is back.")
                      .arg(m_server, reason),
                  true};
}

std::optional<Notice> ConnectionNotices::registered(const QString &nick)
{
    // The first registration after a clean start finds the flag unset and stays silent; clearing
    // it below lets the next outage be told.
    if (!m_troubleSaid)
        return std::nullopt;
    m_troubleSaid = false;
    return Notice{
        QStringLiteral("IRC Gridwick: connected to IRC"),
        QStringLiteral("gridwick-irc is connected to %1 again, as %2.").arg(m_server, nick), false};
}

} // namespace notify
