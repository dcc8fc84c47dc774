// The link step of the start-up dialog. CommandTopic is the service name as typed, without
// leading and trailing spaces, followed by "|command"; the part before "|" names the IRC
// client's service, "command" its topic. All thirteen links use item "".

#include "bridge/link_step.h"

#include "link/game_link_names.h"
#include "platform/trim_blanks.h"

namespace {

const QString kTopicSuffix = QStringLiteral("|command");

} // namespace

BridgeLinks::BridgeLinks(CommandChannel &channel, gwlink::LinkNamespace ns)
    : m_channel(channel), m_ns(std::move(ns))
{
}

bool BridgeLinks::linkStep(const QString &typedName)
{
    const QString service = platform::trimBlanks(typedName);
    CommandTopic = service + kTopicSuffix;

    // Every attempt sets up all thirteen links from the start: CMDSEND (which closes its
    // earlier link itself), then NICK1..4, KEY1..4, DATA1..4.
    for (std::unique_ptr<gwlink::LinkClient> &link : m_bufferLinks)
        link.reset();
    if (!m_channel.link(service))
        return false;
    for (std::unique_ptr<gwlink::LinkClient> &link : m_bufferLinks) {
        link = std::make_unique<gwlink::LinkClient>(m_ns);
        if (!link->open(service, gwlink::names::kCommandTopic))
            return false;
    }

    // Synchronous pokes: no event is handled between or after the two lines.
    return m_channel.SendCommand(QStringLiteral("/grwNICK")) &&
           m_channel.SendCommand(QStringLiteral("/%grwdoor = open"));
}
