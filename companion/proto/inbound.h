#pragma once

#include "companion/proto/ctcp.h"
#include "companion/proto/token_bucket.h"

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <deque>
#include <list>
#include <optional>
#include <variant>

// Received CTCPs into the game's four receive buffers, as pure state machines.
//
// Senders: only a source whose nick (the part before '!') is a valid IRC nick (letters,
// digits and -[]\`_^{|}, not starting with a digit or '-', at most the server's NICKLEN and
// never more than gamecmd::kMaxNickLength) is a user; a GRK or GRD from anything else (a
// server name, a missing or empty nick, control characters, a nick too long) is dropped with
// a reason, and other words from it are ignored.
//
// Pairing, per sender source (the whole "nick!user@host", compared exactly): a GRK is kept
// until the next GRD from the same source completes the message (key = GRK's text, data =
// GRD's whole text; "\x01GRD\x01" and "\x01GRD \x01" both carry empty data). The whole
// source, not the nick alone, because we join no channel and so never see a sender quit or
// change nick: a later user under the same nick must not complete someone else's key. A newer
// GRK replaces an older unpaired one; a GRD with no GRK is dropped; every other CTCP word is
// ignored without a reply. A held key is kept for at least holdMs (60 s) after its GRK, which
// covers any sender's pacing between the two lines, and is forgotten once it is that old. At
// most one unpaired key per source, and at most maxSenders sources are tracked: past that a
// new source's key is dropped (never a held key within its hold time). Every key forgotten
// unpaired,
// every GRD dropped, every request from a non-user gives a reason (a stderr line).
//
// Delivery: the network side turns a Deliver action into three asynchronous pokes into
// service "Grw32", topic "BOARD": NICKn, KEYn, then DATAn last, and reports back:
//   taken(n)  DATAn was TAKEN (the game holds it and its handler has started)
//   acked(n)  DATAn was acknowledged (its handler has returned, maybe after a modal box)
//   failed(n) a poke of that delivery failed, or the game is not served
//   gameGone() every conversation with the game has ended
// Messages go in arrival order to the lowest free buffer. A buffer is busy from its Deliver
// until DATAn's ACK; the next message starts only after the previous DATAn is TAKEN, so the
// game handles them in arrival order. While all four are busy they wait in a bounded queue.
// A delivery that fails before TAKEN drops its message with a reason; the next one tries
// again (the game may have started meanwhile).
//
// The door: "closed" (the game has gone) stops delivery of peers' messages, and drops those
// waiting; "open", empty or a nick deliver everything (the game filters senders itself). Our
// own NICK answer is delivered whatever the door.
//
// The key NICK is ours alone: every NICK delivered is our own answer (after registration,
// after a nick change, to "/grwNICK"); a peer's message with the key NICK is refused with a
// reason, whatever the door.
namespace inbound {

inline constexpr int kBuffers = 4;
inline const QString kNickKey = words::keyWord(words::Key::NICK);

struct Message
{
    QString nick;
    QString key;
    QString data;

    friend bool operator==(const Message &, const Message &) = default;
};

// Milliseconds, monotonic (as the token bucket's): injected so that tests can move time.
using Clock = TokenBucket::Clock;

class Pairer
{
public:
    static constexpr qsizetype kDefaultMaxSenders = 256;
    static constexpr qint64 kDefaultHoldMs = 60000;

    explicit Pairer(Clock clock = TokenBucket::steadyClock(),
                    qsizetype maxSenders = kDefaultMaxSenders, qint64 holdMs = kDefaultHoldMs);

    // A complete message (its nick the source's nick) when this request completes one.
    // dropped, when given, gets a stderr line for every key or request dropped meanwhile: keys
    // that have grown too old, a lone GRD, a key replaced, a new source's key with no room. The
    // source must already be known to be a user's (see validSender()).
    std::optional<Message> receive(const QString &source, const ctcp::Request &request,
                                   QStringList *dropped = nullptr);

    // A nick has quit or changed: the unpaired keys of its sources go (a rename carries them
    // along to the new nick). Stderr lines for what goes.
    QStringList forget(const QString &nick);
    void rename(const QString &from, const QString &to);

    qsizetype trackedSenders() const { return m_keys.size(); }
    qsizetype unpairedKeys() const { return qsizetype(m_order.size()); }
    qsizetype maxSenders() const { return m_max; }
    qint64 holdMs() const { return m_holdMs; }

private:
    struct Entry
    {
        QString source;
        QString key;
        qint64 since; // when its GRK came
    };
    using Order = std::list<Entry>; // oldest first

    void expire(QStringList *dropped);
    void hold(Entry entry);

    Clock m_clock;
    qsizetype m_max;
    qint64 m_holdMs;
    Order m_order;
    QHash<QString, Order::iterator> m_keys;
};

// The nick of a source ("nick!user@host", "nick@host" or "nick"), or nothing when the
// source is not a user's: see the rule above. nickLen is the server's NICKLEN, 0 when unknown.
std::optional<QString> senderNick(const QString &source, qsizetype nickLen);

// Deliver message into buffer n (1..kBuffers).
struct Deliver
{
    int buffer;
    Message message;

    friend bool operator==(const Deliver &, const Deliver &) = default;
};

// A message that will not be delivered; the reason is a stderr line.
struct Drop
{
    Message message;
    QString reason;

    friend bool operator==(const Drop &, const Drop &) = default;
};

using Action = std::variant<Deliver, Drop>;

class Scheduler
{
public:
    // Everything that arrives in one read is queued before the first delivery can be TAKEN,
    // so the bound must hold a whole burst of a peer's messages (an unpaced one sends 100 chat
    // lines in a row); at most 512 bytes each, 256 stay small.
    static constexpr qsizetype kDefaultMaxQueued = 256;

    explicit Scheduler(qsizetype maxQueued = kDefaultMaxQueued);

    // A peer's message (subject to the door; refused when its key is NICK) or our own NICK
    // answer (always delivered). Past the bound a peer's message is dropped; our own answer
    // makes room by dropping the oldest waiting peer message instead.
    QList<Action> peerMessage(const Message &message);
    QList<Action> ownMessage(const Message &message);

    QList<Action> taken(int buffer);
    QList<Action> acked(int buffer);
    QList<Action> failed(int buffer);
    QList<Action> gameGone();

    QList<Action> setDoor(const QString &value);
    bool doorClosed() const { return m_doorClosed; }

    bool busy(int buffer) const;
    qsizetype queueLength() const { return qsizetype(m_queue.size()); }
    qsizetype maxQueued() const { return m_max; }

private:
    enum class Slot
    {
        Free,
        Poking,
        Taken
    }; // Poking: DATAn not yet TAKEN
    struct Waiting
    {
        Message message;
        bool own;
    };

    QList<Action> pump();
    bool valid(int buffer) const { return buffer >= 1 && buffer <= kBuffers; }

    qsizetype m_max;
    std::deque<Waiting> m_queue;
    std::array<Slot, kBuffers> m_slots{};
    std::array<std::optional<Message>, kBuffers> m_inSlot{};
    bool m_doorClosed = false;
};

// Pairing and delivery together: what the network side drives.
class Inbound
{
public:
    explicit Inbound(Clock clock = TokenBucket::steadyClock(),
                     qsizetype maxSenders = Pairer::kDefaultMaxSenders,
                     qsizetype maxQueued = Scheduler::kDefaultMaxQueued);

    // A CTCP request in a PRIVMSG to us from source ("nick!user@host"), on a server whose
    // NICKLEN is nickLen (0 when it has not said).
    QList<Action> ctcpReceived(const QString &source, const ctcp::Request &request,
                               qsizetype nickLen = 0);
    // The answer to "/grwNICK" (and after every registration): key "NICK", data = our nick.
    QList<Action> nickAnswer(const QString &ownNick);

    QList<Action> taken(int buffer) { return m_scheduler.taken(buffer); }
    QList<Action> acked(int buffer) { return m_scheduler.acked(buffer); }
    QList<Action> failed(int buffer) { return m_scheduler.failed(buffer); }
    QList<Action> gameGone() { return m_scheduler.gameGone(); }
    QList<Action> setDoor(const QString &value) { return m_scheduler.setDoor(value); }

    QList<Action> forget(const QString &nick);
    // The watched partner has left IRC: its ENDS (key "ENDS", data = its nick), delivered
    // like any message of its own.
    QList<Action> peerLeft(const QString &nick)
    {
        return m_scheduler.peerMessage(Message{nick, words::keyWord(words::Key::ENDS), nick});
    }
    void rename(const QString &from, const QString &to) { m_pairer.rename(from, to); }

    // Drops that are not about a message (a lone GRD, a replaced key, a request from a
    // non-user) come as Drop actions too, with the message holding what is known of it.
    qsizetype trackedSenders() const { return m_pairer.trackedSenders(); }
    qsizetype unpairedKeys() const { return m_pairer.unpairedKeys(); }
    qsizetype queueLength() const { return m_scheduler.queueLength(); }

    const Pairer &pairer() const { return m_pairer; }
    const Scheduler &scheduler() const { return m_scheduler; }

private:
    Pairer m_pairer;
    Scheduler m_scheduler;
};

} // namespace inbound
