// The send buffer CMDSEND. Each command line travels as one synchronous poke into item "" of
// the IRC client's topic "command" on service SERVICE: the text is the line exactly as given,
// no line end added, nothing cut. The IRC client acknowledges a line once it has received it.

#include "bridge/command_channel.h"

#include "platform/game_link_names.h"

#include <QDebug>

CommandChannel::CommandChannel(gwlink::LinkNamespace ns) : m_client(std::move(ns)) {}

bool CommandChannel::link(const QString &service, QString *error)
{
    m_client.close();
    return m_client.open(service, gwlink::names::kCommandTopic, error);
}

bool CommandChannel::SendCommand(const QString &line)
{
    m_text = line;
    if (!m_client.isOpen())
        return false;
    QString error;
    if (!m_client.poke(QString(), line, &error)) {
        // The line itself stays out of the log: it may carry a chat line.
        qWarning("command line not delivered to the IRC client: %s", qUtf8Printable(error));
        return false;
    }
    // A copy: the hook may replace itself or send further lines from a nested event loop.
    if (const std::function<void()> hook = m_afterEachLine)
        hook();
    return true;
}
