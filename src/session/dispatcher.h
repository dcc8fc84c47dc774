#pragma once

#include "state/game_result.h"
#include "state/messages.h"

#include <QString>

#include <functional>
#include <optional>

class ReceiveBuffers;
class SessionState;

namespace dispatch {

// What one receive buffer holds when its DATAn changes.
struct Inbound
{
    QString nick;
    QString key;
    QString data;
};

// What the session has agreed to when a message arrives: whether a session is open and with
// whom (PeerNick), the nick our own request went to while it is out, and the requester whose
// frmASK box is open.
struct Consent
{
    bool sessionOpen = false;
    QString peerNick;
    std::optional<QString> requestedNick;
    std::optional<QString> askingNick;
};
Consent consentOf(const SessionState &state);

// The branch a message takes, and whether its condition holds. A key that equals no key word
// takes no branch. Every comparison is of whole texts, letter case and blanks included.
struct Choice
{
    std::optional<messages::Key> branch;
    bool honoured = false;
    friend bool operator==(const Choice &, const Choice &) = default;
};
Choice chooseBranch(const Inbound &message, const Consent &consent);

} // namespace dispatch

// Where an honoured message goes. Every route is called with the buffer's number and reads
// the buffer itself; each action that honours its message ends with the buffer clearing
// (ReceiveBuffers::clear), which runs the dispatcher again, nested. A route left empty keeps
// the message in its buffer.
struct InboundRoutes
{
    // The session actions.
    std::function<void(int n)> incomingRequest; // REQUESTS
    std::function<void(int n)> requestAccepted; // ACCEPTS
    std::function<void(int n)> requestDenied;   // DENIED
    std::function<void(int n)> endedByPeer;     // ENDS
    // MESSAGE from PeerNick: the chat's receive action.
    std::function<void(int n)> receiveChat;
    // GAME from PeerNick.
    std::function<GameResult(int n)> HandleGameMessage;
    // The common tail: the outcome check for a move of the peer.
    std::function<void()> CheckLossOrDraw;
};

// DispatchInbound(n), run on every change of DATAn. It keeps no state between runs, so it is
// correct when it runs nested: inside its own buffer clearing, or wherever an event loop spins.
class InboundDispatcher
{
public:
    InboundDispatcher(ReceiveBuffers &buffers, SessionState &state);

    InboundRoutes &routes() { return m_routes; }

    void DispatchInbound(int n);

private:
    ReceiveBuffers &m_buffers;
    SessionState &m_state;
    InboundRoutes m_routes;
};
