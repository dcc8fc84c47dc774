#include "session/dispatcher.h"

#include "bridge/receive_buffers.h"
#include "session/state/session_state.h"

using messages::Key;

namespace dispatch {

Choice chooseBranch(const Inbound &message, bool sessionOpen, const QString &peerNick)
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

    const bool fromPeer = message.nick == peerNick;
    bool honoured = false;
    switch (*branch) {
    case Key::NICK:
    case Key::REQUESTS:
        // Only the sender's own nick counts as its data.
        honoured = !sessionOpen && message.data == message.nick;
        break;
    case Key::ACCEPTS:
    case Key::DENIED:
        honoured = !sessionOpen && fromPeer;
        break;
    case Key::ENDS:
    case Key::MESSAGE:
    case Key::GAME:
        honoured = fromPeer;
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
    const dispatch::Choice choice =
        dispatch::chooseBranch(message, m_state.SessionOpen(), m_state.PeerNick());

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
