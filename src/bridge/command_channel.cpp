// The send buffer CMDSEND. Each command line travels as one synchronous poke into item "" of
// the IRC client's topic "command" on service SERVICE: the text is the line exactly as given,
// no line end added, nothing cut. The IRC client acknowledges a line once it has received it.

#include "bridge/command_channel.h"

#include "link/game_link_names.h"

#include <QDebug>

CommandChannel::CommandChannel(gwlink::LinkNamespace ns) : m_client(std::move(ns)) {}

// The door lines ("/%grwdoor = open", "= closed", "= NICK"): what the IRC client must know to
// watch the partner (and to stop delivering once the game has gone).
static bool isDoorLine(const QString &line)
{
    return line.startsWith(QLatin1String("/%grwdoor = "));
}

bool CommandChannel::link(const QString &service, QString *error)
{
    m_client.close();
    m_service.clear();
    m_door.clear();
    if (!m_client.open(service, gwlink::names::kCommandTopic, error))
        return false;
    m_service = service;
    return true;
}

// True when the line cannot have reached the IRC client because there was no link to carry it.
static bool linkWasGone(gwlink::LinkClient::Failure failure)
{
    using Failure = gwlink::LinkClient::Failure;
    return failure == Failure::NotLinked || failure == Failure::Lost;
}

bool CommandChannel::SendCommand(const QString &line)
{
    m_text = line;
    if (m_service.isEmpty())
        return false;
    // The IRC client may have been restarted under the game: one new link to the same service,
    // within the same budget, rather than a session that can no longer send anything. A line it
    // may already have (refused, timed out, gone after its TAKEN) is never sent twice.
    const auto deadline = gwlink::LinkClient::Clock::now() + m_client.timeout();
    // The game's door, as this line leaves it.
    const QString door = isDoorLine(line) ? line : m_door;
    m_door = door;
    QString error;
    bool sent = m_client.poke(QString(), line, deadline, &error);
    if (!sent && linkWasGone(m_client.lastFailure())) {
        sent = m_client.open(m_service, gwlink::names::kCommandTopic, deadline, &error);
        // The new IRC client would otherwise watch nobody and deliver the partner's leaving to
        // no one. Whatever becomes of the door, the line is tried: a link lost meanwhile or a
        // spent budget fails it at once.
        if (sent && !door.isEmpty() && door != line)
            m_client.poke(QString(), door, deadline, &error);
        sent = sent && m_client.poke(QString(), line, deadline, &error);
    }
    if (!sent) {
        // The line itself stays out of the log: it may carry a chat line.
        qWarning("command line not delivered to the IRC client: %s", qUtf8Printable(error));
        return false;
    }
    // A copy: the hook may replace itself or send further lines from a nested event loop.
    if (const std::function<void()> hook = m_afterEachLine)
        hook();
    return true;
}
