#pragma once

#include "link/message_words.h"

#include <QString>

#include <array>
#include <optional>

class CommandChannel;
class SessionState;
class UiSeam;

// The message set between two games, and the door line for the own IRC client. Every key and
// data line is built here and nowhere else.
namespace messages {

// The keys, their words and the data of a new game, shared with the IRC client and the bot.
using words::kDispatchOrder;
using words::Key;
using words::keyWord;
using words::kStart;
// The door values besides a nick.
inline const QString kDoorOpen = QStringLiteral("open");
inline const QString kDoorClosed = QStringLiteral("closed");

// "/ctcp " + peer + " GRK " + key, and "/ctcp " + peer + " GRD " + data: single blanks,
// nothing quoted, escaped or cut, an empty nick or data left empty.
QString keyLine(const QString &peerNick, Key key);
QString dataLine(const QString &peerNick, const QString &data);
// "/%grwdoor = " + value.
QString doorLine(const QString &value);

// Whether the sender lets pending events be handled after each of its two lines.
enum class Pacing
{
    PendingEventsAfterEachLine,
    BackToBack
};

} // namespace messages

// Sends the messages of the set through SendCommand, following the pairing rule: the key line,
// then the data line, each built from PeerNick (and OwnNick) as they are at that line. A line
// that does not reach the IRC client does not stop the next one; each send returns true only
// when every line it sent was acknowledged.
class MessageSet
{
public:
    MessageSet(CommandChannel &channel, UiSeam &seam, const SessionState &state);

    // Pending events are handled after each line: a poke may be dispatched between the key
    // and the data line, and after the data line before the sender goes on.
    bool sendRequests();
    bool sendAccepts();
    bool sendDenied();
    // From End Session and Done.
    bool sendEnds();
    bool sendChat(const QString &text);
    bool sendNewGame();

    // Back to back: nothing is handled between or after the two lines.
    bool sendMove(const QString &cell);
    // From the closing of the main window.
    bool sendEndsOnClose();

    // A single line, no pause after it.
    bool sendDoor(const QString &value);

private:
    // data empty: the data is OwnNick, read when the data line is built.
    bool sendPair(messages::Key key, const std::optional<QString> &data, messages::Pacing pacing);

    CommandChannel &m_channel;
    UiSeam &m_seam;
    const SessionState &m_state;
};
