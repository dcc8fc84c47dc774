#pragma once

#include "bridge/command_channel.h"
#include "link/link_client.h"

#include <QString>

#include <array>
#include <memory>

// The links the start-up dialog sets up: CMDSEND's, and the twelve receive-buffer links over
// which nothing ever travels (they only prove that the IRC client serves the topic).
class BridgeLinks
{
public:
    explicit BridgeLinks(CommandChannel &channel,
                         gwlink::LinkNamespace ns = gwlink::LinkNamespace::standard());

    // The link step for what the user typed: CommandTopic := trimmed name + "|command"; opens
    // the thirteen links in order (CMDSEND, NICK1..4, KEY1..4, DATA1..4), then sends
    // "/grwNICK" and "/%grwdoor = open" with no event processing between. False at the first
    // failure (the dialog then shows its box and stays open).
    bool linkStep(const QString &typedName);

    QString CommandTopic; // "" until the first attempt

private:
    CommandChannel &m_channel;
    gwlink::LinkNamespace m_ns;
    std::array<std::unique_ptr<gwlink::LinkClient>, 12> m_bufferLinks;
};
