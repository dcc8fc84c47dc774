#pragma once

#include "companion/proto/game_command.h"
#include "companion/proto/pacing.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

// Outbound messages as whole pairs. The game sends every message as two command lines, the
// key line "/ctcp NICK GRK KEY" and the data line "/ctcp NICK GRD DATA"; the peer pairs a GRK
// with the next GRD from the same sender. So we never put a key on the wire without its
// data: a key line is held until its data line comes, and then both go out together as one
// unit that the pacing never interleaves with another.
//
// Held keys form a small stack per target. A data line completes the most recently held key
// to the same nick: the game's senders may run nested (a sender processes pending events
// between its two lines, and a click or a modal box there sends a whole other message), and
// nested pairs complete inner first, so the outer data still finds its own key.
// The stacks are bounded each, and so is the number of nicks with one: keys to one nick
// never push out the keys to another, until there are more nicks than the bound; then the
// nick whose last key is oldest loses all of its keys.
// A data line with no held key to its nick is dropped with a reason, never sent alone: on
// its own it could complete a stale key the peer still holds and turn into a wrong message.
// Keys beyond a bound are dropped oldest first, with a reason; a held key costs nothing on
// the wire, so dropping one loses nothing the peer has seen.
// Any other CTCP word (not GRK or GRD) is sent as a unit of its own and leaves the held keys
// alone.
//
// Bounds: a chat data line (key MESSAGE) too long for one relayed IRC line is split into
// several complete MESSAGE pairs, cut between characters (grapheme clusters where one fits,
// never inside a UTF-8 sequence); the receiving game shows each piece as a chat line of its
// own, and the pieces joined give the line back. Any other key's data fits or the pair is
// refused with a reason.
//
// The relayed line the peer receives, which must fit in 512 bytes:
//   ":" NICK "!" ["~"] USER "@" HOST " PRIVMSG " TARGET " :" "\x01GRD " DATA "\x01" CR LF
namespace outbound {

// What the server puts in front of our line when relaying it. Set nickBytes to the larger
// of our nick and the server's NICKLEN when known, so that a nick that grows on reconnect
// (NICK_) cannot push a line queued earlier past the limit.
struct RelayLimits
{
    qsizetype nickBytes = 30;
    qsizetype userBytes = 10; // the username as sent in USER; a "~" prefix is counted too
    qsizetype hostBytes = 63;
};

// The most bytes of text a CTCP with this word to target can carry so that the relayed line
// fits; 0 or less when not even an empty one fits.
qsizetype maxCtcpTextBytes(const RelayLimits &limits, const QString &target, const QString &word);

// One message as the game sent it: lines grouped into pairs (or a single CTCP of another
// word), each group complete in itself. Every line is a PRIVMSG wire line with CR LF.
struct Unit
{
    QString target;
    QString key;                     // the GRK key, empty for a single CTCP of another word
    QList<QList<QByteArray>> groups; // each a GRK and its GRD, or one other CTCP line

    qsizetype lineCount() const;
    QList<QByteArray> lines() const;
};

struct Result
{
    std::optional<Unit> unit; // what is ready to go out now
    QStringList dropped;      // one stderr line per key or data line dropped or refused
};

class Pairer
{
public:
    // Deeper than the game ever nests its senders, and more peers than it talks to at once.
    static constexpr qsizetype kDefaultMaxKeysPerNick = 8;
    static constexpr qsizetype kDefaultMaxNicks = 8;

    explicit Pairer(RelayLimits limits = {}, qsizetype maxKeysPerNick = kDefaultMaxKeysPerNick,
                    qsizetype maxNicks = kDefaultMaxNicks);

    void setLimits(const RelayLimits &limits) { m_limits = limits; }
    const RelayLimits &limits() const { return m_limits; }

    // One executed "/ctcp" line (already checked by gamecmd::parse).
    Result add(const gamecmd::Ctcp &line);

    // A "/ctcp" line to target that was refused before it got here (gamecmd::Refused): the
    // refusal takes its whole pair. A refused key line is held as refused, so that its data
    // line is dropped too instead of completing an older key; a refused data line drops the
    // key it would have completed.
    QStringList refuse(const QString &target, const QString &word);

    // Drops every held key (the game has gone: its half-sent messages never complete).
    QStringList discardHeld(const QString &why);
    qsizetype heldKeys() const;
    qsizetype heldNicks() const { return qsizetype(m_stacks.size()); }

private:
    struct Held
    {
        QString target;
        QString key;
        bool refused = false; // its key line was refused: so is its data line
    };

    // The keys to one nick, most recent last.
    struct Stack
    {
        QString target;
        std::deque<Held> keys;
    };

    Result holdKey(Held held);
    // The most recent key to target, taken off its stack; nothing when none is held.
    std::optional<Held> takeKey(const QString &target);

    Result pair(const Held &key, const gamecmd::Ctcp &data);
    Result single(const gamecmd::Ctcp &line);

    RelayLimits m_limits;
    qsizetype m_maxPerNick;
    qsizetype m_maxNicks;
    std::deque<Stack> m_stacks; // the nick whose last key is oldest first
};

// Units waiting to go out: while disconnected, and while the pacing (pacing.h) holds them
// back. Past the bound the oldest unit is dropped whole (never a part of one).
//
// Order: the units go in the order they came, with one exception, for the sake of a game
// whose player waits: a GAME unit goes ahead of the MESSAGE units queued before it, and of
// nothing else (never ahead of another key, so never ahead of another move). A unit of
// several pairs (a long chat line in pieces) may be passed between two of its pairs, never
// inside one. Chat never takes the last of the allowance: a MESSAGE pair goes only when a
// move pair to the same nick could still go right after it (or, where the two never fit
// together, when nothing is owed), so that a move made now is not kept behind it.
class Queue
{
public:
    static constexpr qsizetype kDefaultMaxUnits = 256;

    explicit Queue(qsizetype maxUnits = kDefaultMaxUnits);

    // The reason for the stderr line when the oldest unit had to go to make room.
    std::optional<QString> push(Unit unit);

    // Whether a unit must wait (its peer is not back on IRC yet); empty: none waits.
    using Hold = std::function<bool(const Unit &)>;

    // The lines that may go now, in order, each charged to the allowance. A pair goes whole,
    // when the allowance has room for all of it; only a pair that could never go whole
    // (pacing of one line at a time) goes line by line, and then nothing else goes between
    // its lines. Units held wait, and those behind them go past them.
    QList<QByteArray> takeDue(pacing::Allowance &allowance, const Hold &held = {});
    // When the next lines could go: 0 now, -1 never (nothing queued, or all of it held).
    qint64 msUntilDue(const pacing::Allowance &allowance, const Hold &held = {}) const;

    // The connection has gone: a group that was partly handed out goes again, whole, after
    // reconnecting (its key then replaces the one the peer may hold).
    void connectionLost();

    bool isEmpty() const { return m_units.empty(); }
    qsizetype size() const { return qsizetype(m_units.size()); }
    qsizetype maxUnits() const { return m_max; }
    // The keys of the units waiting, in the order they will go (for the tests).
    QStringList keys() const;

private:
    struct Entry
    {
        Unit unit;
        qsizetype group = 0; // groups gone
        qsizetype line = 0;  // lines gone of the next group (one line at a time)
    };

    // The index of the entry that goes next; none when all wait.
    std::optional<qsizetype> nextIndex(const Hold &held) const;
    // The sizes of the lines the entry sends next (its next pair, or the next line of a pair
    // that goes one line at a time), and of the lines that must still fit after them.
    struct Next
    {
        QList<qsizetype> lines;
        QList<qsizetype> reserve;
    };
    Next nextOf(const Entry &entry, const pacing::Allowance &allowance) const;

    std::deque<Entry> m_units;
    qsizetype m_max;
};

} // namespace outbound
