/*
 * Joins fixed wording, the nick exactly as passed and one shared line end; nothing is trimmed,
 * checked or stored.
 */
#include "session/notices.h"

namespace notices {

namespace {
const QString kLineEnd = QStringLiteral("\r\n");
}

QString requesting(const QString &peerNick)
{
    return QStringLiteral("Requesting Session With: ") + peerNick + kLineEnd;
}

QString starting(const QString &peerNick)
{
    // The extra blank comes before the line end, so "bob" gives "bob \r\n".
    return QStringLiteral("Starting Session With: ") + peerNick + QStringLiteral(" ") + kLineEnd;
}

QString accepted(const QString &peerNick)
{
    return QStringLiteral("Session Request Accepted By: ") + peerNick + kLineEnd;
}

QString denied(const QString &peerNick)
{
    return peerNick + QStringLiteral(" Has Denied you request to begin a session ...") + kLineEnd;
}

QString endedByPeer(const QString &peerNick)
{
    return peerNick + QStringLiteral(" Has Ended your session ...") + kLineEnd;
}

QString closedByUser(const QString &peerNick)
{
    // Both blanks around the nick belong to the literals; an empty nick leaves two in a row.
    return QStringLiteral(" Session With: ") + peerNick + QStringLiteral(" closed.") + kLineEnd;
}

} // namespace notices
