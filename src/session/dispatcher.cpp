#include "session/dispatcher.h"

#include "bridge/receive_buffers.h"
#include "state/session_state.h"

using messages::Key;

namespace dispatch {

Consent consentOf(const SessionState &state)
{
    return {state.SessionOpen(), state.PeerNick(), state.RequestedNick(), state.AskingNick()};
}

Choice chooseBranch(const Inbound &message, const Consent &consent)
{
    std::optional<Key> branch;
    for (Key key : messages::kDispatchOrder) {
        if (message.key == messages::keyWord(key)) {
            branch = key;
            break;
        }
    }
    if (!branch)
        return {};

    // PeerNick alone admits nothing: a stranger who has just sent REQUESTS is PeerNick. A
    // message counts only from the nick a consent of ours names, and that nick is PeerNick
    // too, since every action reads PeerNick for its notice, its door line and its log line.
    const QString &nick = message.nick;
    // A message without a sender comes from nobody, and no consent names nobody (a request
    // typed with an empty nick went nowhere): it would open a session with no one.
    const bool isPeer = !nick.isEmpty() && nick == consent.peerNick;
    const bool fromPartner = consent.sessionOpen && isPeer;
    const bool fromAsked =
        !consent.sessionOpen && consent.requestedNick && nick == *consent.requestedNick && isPeer;
    // While our own request to another nick is out, the box's requester is PeerNick only for
    // a moment, inside our answer to it: its ENDS must not end our request then.
    const bool fromAsker = !consent.sessionOpen && consent.askingNick &&
                           nick == *consent.askingNick && isPeer &&
                           (!consent.requestedNick || nick == *consent.requestedNick);

    bool honoured = false;
    switch (*branch) {
    case Key::NICK:
        // Only the sender's own nick counts as its data.
        honoured = !consent.sessionOpen && message.data == nick;
        break;
    case Key::REQUESTS:
        // While our own request is out, another nick's request is ignored as during a
        // session: it would take PeerNick over from the nick we asked.
        honoured = !consent.sessionOpen && !nick.isEmpty() && message.data == nick &&
                   (!consent.requestedNick || nick == *consent.requestedNick);
        break;
    case Key::ACCEPTS:
    case Key::DENIED:
        // The answer to our own request, from the nick it went to.
        honoured = fromAsked;
        break;
    case Key::GAME:
        honoured = fromPartner || fromAsked;
        break;
    case Key::ENDS:
    case Key::MESSAGE:
        // The requester whose box is open may withdraw and may talk while we decide.
        honoured = fromPartner || fromAsked || fromAsker;
        break;
    }
    return {branch, honoured};
}

} // namespace dispatch

InboundDispatcher::InboundDispatcher(ReceiveBuffers &buffers, SessionState &state)
    : m_buffers(buffers), m_state(state)
{
}

void InboundDispatcher::DispatchInbound(int n)
{
    const dispatch::Inbound message{m_buffers.nick(n), m_buffers.key(n), m_buffers.data(n)};
    const dispatch::Choice choice = dispatch::chooseBranch(message, dispatch::consentOf(m_state));

    // Every step goes on whatever the one before it did: the actions report no failure, and a
    // route that is not there leaves its message in the buffer. Copies of the routes, since
    // an action may spin the event loop and the window may rewire them meanwhile.
    bool outcomeCheck = true;
    if (choice.branch && choice.honoured) {
        auto run = [n](const std::function<void(int)> &route) {
            if (const std::function<void(int)> action = route)
                action(n);
        };
        switch (*choice.branch) {
        case Key::NICK:
            m_state.setOwnNick(message.data);
            m_buffers.clear(n);
            break;
        case Key::REQUESTS:
            run(m_routes.incomingRequest);
            break;
        case Key::ACCEPTS:
            run(m_routes.requestAccepted);
            break;
        case Key::DENIED:
            run(m_routes.requestDenied);
            break;
        case Key::ENDS:
            run(m_routes.endedByPeer);
            break;
        case Key::MESSAGE:
            run(m_routes.receiveChat);
            break;
        case Key::GAME:
            if (const std::function<GameResult(int)> game = m_routes.HandleGameMessage) {
                // A new game ends the dispatch after its clearing: the nested run has already
                // checked the board the new game cleared.
                outcomeCheck = game(n) != GameResult::Start;
            }
            break;
        }
    }

    if (outcomeCheck) {
        if (const std::function<void()> check = m_routes.CheckLossOrDraw)
            check();
    }
}
