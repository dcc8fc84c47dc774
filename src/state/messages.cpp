/*
 * Turns the steps of a session into command lines and hands them to the channel. The line builders
 * only concatenate; the two-line messages all go through sendPair and differ there in key, data
 * and pacing, while the door is a single line outside that path. The addressee of a pair is no
 * parameter: it comes from the session state, so a caller must have set PeerNick before it sends.
 */
#include "state/messages.h"

#include "bridge/command_channel.h"
#include "platform/seam.h"
#include "state/session_state.h"

namespace messages {

QString keyLine(const QString &peerNick, Key key)
{
    return QStringLiteral("/ctcp ") + peerNick + QLatin1Char(' ') + words::kKeyWord +
           QLatin1Char(' ') + keyWord(key);
}

QString dataLine(const QString &peerNick, const QString &data)
{
    return QStringLiteral("/ctcp ") + peerNick + QLatin1Char(' ') + words::kDataWord +
           QLatin1Char(' ') + data;
}

QString doorLine(const QString &value)
{
    return QStringLiteral("/%grwdoor = ") + value;
}

} // namespace messages

using messages::Key;
using messages::Pacing;

MessageSet::MessageSet(CommandChannel &channel, UiSeam &seam, const SessionState &state)
    : m_channel(channel), m_seam(seam), m_state(state)
{
}

// Absent data and empty data differ: std::nullopt puts OwnNick into the data line, while an empty
// string goes out as an empty data line.
bool MessageSet::sendPair(Key key, const std::optional<QString> &data, Pacing pacing)
{
    const bool paced = pacing == Pacing::PendingEventsAfterEachLine;
    bool delivered = m_channel.SendCommand(messages::keyLine(m_state.PeerNick(), key));
    if (paced)
        m_seam.processPendingEvents();
    // Since we may have spun the event loop, a poke may have been dispatched meanwhile: the
    // data line takes PeerNick and OwnNick as they are now.
    const QString text = data ? *data : m_state.OwnNick();
    // SendCommand stands left of the &&: the other way round, a failed key line would
    // short-circuit and the data line would not be sent.
    delivered = m_channel.SendCommand(messages::dataLine(m_state.PeerNick(), text)) && delivered;
    if (paced)
        m_seam.processPendingEvents();
    return delivered;
}

bool MessageSet::sendRequests()
{
    return sendPair(Key::REQUESTS, std::nullopt, Pacing::PendingEventsAfterEachLine);
}

bool MessageSet::sendAccepts()
{
    return sendPair(Key::ACCEPTS, std::nullopt, Pacing::PendingEventsAfterEachLine);
}

bool MessageSet::sendDenied()
{
    return sendPair(Key::DENIED, std::nullopt, Pacing::PendingEventsAfterEachLine);
}

bool MessageSet::sendEnds()
{
    return sendPair(Key::ENDS, std::nullopt, Pacing::PendingEventsAfterEachLine);
}

bool MessageSet::sendChat(const QString &text)
{
    return sendPair(Key::MESSAGE, text, Pacing::PendingEventsAfterEachLine);
}

bool MessageSet::sendNewGame()
{
    // Shares the key GAME with sendMove; only the data tells a new game from a move.
    return sendPair(Key::GAME, messages::kStart, Pacing::PendingEventsAfterEachLine);
}

bool MessageSet::sendMove(const QString &cell)
{
    return sendPair(Key::GAME, cell, Pacing::BackToBack);
}

bool MessageSet::sendEndsOnClose()
{
    return sendPair(Key::ENDS, std::nullopt, Pacing::BackToBack);
}

bool MessageSet::sendDoor(const QString &value)
{
    return m_channel.SendCommand(messages::doorLine(value));
}
