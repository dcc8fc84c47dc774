// Inbound: CTCP requests from peers ("\x01GRK KEY\x01", then "\x01GRD DATA\x01" from the same
// nick) become messages, delivered into the game's receive buffers NICKn, KEYn, DATAn.
#include "companion/inbound.h"

#include "companion/status_line.h"

#include <algorithm>

namespace inbound {

// At least one nick has room whatever the caller passes: receive() reads m_order.front() when
// m_keys is full, and a limit of 0 would allow that on an empty list.
Pairer::Pairer(qsizetype maxNicks) : m_max(std::max<qsizetype>(1, maxNicks)) {}

// Keeps at most one open key per nick. m_order holds the entries oldest first, m_keys finds a
// nick's entry in it, and the two must change together. Key K1, key K2, then data D from one nick
// give a drop reason for K1 and a message of K2 and D. dropReason may be null.
std::optional<Message> Pairer::receive(const QString &nick, const ctcp::Request &request,
                                       QString *dropReason)
{
    if (dropReason)
        dropReason->clear();
    auto drop = [&](const QString &reason) {
        if (dropReason)
            *dropReason = reason;
    };

    if (request.word == ctcp::kKeyWord) {
        const auto found = m_keys.find(nick);
        if (found != m_keys.end()) {
            drop(QStringLiteral("key %1 from %2 replaced by a newer one before its data")
                     .arg(printable((*found)->key), printable(nick)));
            // The list entry goes first, because found holds the iterator to it. The new key is
            // then added at the back, so it counts as the newest when room has to be made.
            m_order.erase(*found);
            m_keys.erase(found);
        } else if (m_keys.size() >= m_max) {
            const Entry &oldest = m_order.front();
            drop(QStringLiteral("too many peers with half a message: forgot key %1 from %2")
                     .arg(printable(oldest.key), printable(oldest.nick)));
            // oldest refers into the list, so the nick must be used here before pop_front()
            // destroys it.
            m_keys.remove(oldest.nick);
            m_order.pop_front();
        }
        m_order.push_back(Entry{nick, request.rest});
        m_keys.insert(nick, std::prev(m_order.end()));
        return std::nullopt;
    }

    if (request.word == ctcp::kDataWord) {
        const auto found = m_keys.find(nick);
        if (found == m_keys.end()) {
            drop(QStringLiteral("data from %1 without a key: dropped").arg(printable(nick)));
            return std::nullopt;
        }
        Message message{nick, (*found)->key, request.rest};
        m_order.erase(*found);
        m_keys.erase(found);
        return message;
    }

    // Any other word: no reply, no state, so a stranger can neither probe nor fill us.
    return std::nullopt;
}

void Pairer::forget(const QString &nick)
{
    const auto found = m_keys.find(nick);
    if (found == m_keys.end())
        return;
    m_order.erase(*found);
    m_keys.erase(found);
}

// Moves a waiting key to the new nick; otherwise data sent under that nick would be dropped as
// having no key. The moved key becomes the newest in m_order.
void Pairer::rename(const QString &from, const QString &to)
{
    if (from == to)
        return;
    const auto found = m_keys.find(from);
    if (found == m_keys.end())
        return;
    const QString key = (*found)->key;
    m_order.erase(*found);
    m_keys.erase(found);
    // A key still held under the new nick would stay in m_order with nothing in m_keys pointing to
    // it.
    forget(to);
    m_order.push_back(Entry{to, key});
    m_keys.insert(to, std::prev(m_order.end()));
}

Scheduler::Scheduler(qsizetype maxQueued) : m_max(std::max<qsizetype>(1, maxQueued))
{
    m_slots.fill(Slot::Free);
}

bool Scheduler::busy(int buffer) const
{
    return valid(buffer) && m_slots[buffer - 1] != Slot::Free;
}

QList<Action> Scheduler::peerMessage(const Message &message)
{
    if (m_doorClosed)
        return {Drop{message, QStringLiteral("door closed: message %1 from %2 not delivered")
                                  .arg(printable(message.key), printable(message.nick))}};
    if (queueLength() >= m_max)
        return {Drop{message, QStringLiteral("delivery queue full (%1): message %2 from %3 dropped")
                                  .arg(m_max)
                                  .arg(printable(message.key), printable(message.nick))}};
    m_queue.push_back(Waiting{message, false});
    return pump();
}

// Unlike peerMessage(), this ignores the door. When the queue is full, the drop that makes room
// comes before any delivery in the result.
QList<Action> Scheduler::ownMessage(const Message &message)
{
    QList<Action> actions;
    if (queueLength() >= m_max) {
        // Ours must get through: the oldest peer message makes room, else an older answer
        // of ours, which this one supersedes.
        auto victim =
            std::find_if(m_queue.begin(), m_queue.end(), [](const Waiting &w) { return !w.own; });
        if (victim == m_queue.end())
            victim = m_queue.begin();
        actions.append(
            Drop{victim->message,
                 QStringLiteral("delivery queue full (%1): message %2 from %3 dropped")
                     .arg(m_max)
                     .arg(printable(victim->message.key), printable(victim->message.nick))});
        m_queue.erase(victim);
    }
    m_queue.push_back(Waiting{message, true});
    actions.append(pump());
    return actions;
}

// The buffer stays busy until acked() or failed(), but it no longer counts as Poking, so pump()
// may start the next message in another buffer. A late call for a freed buffer changes nothing in
// its slot.
QList<Action> Scheduler::taken(int buffer)
{
    if (valid(buffer) && m_slots[buffer - 1] == Slot::Poking)
        m_slots[buffer - 1] = Slot::Taken;
    return pump();
}

// Frees the buffer from Poking as well as from Taken, so an ACK with no taken() before it cannot
// hold up the queue.
QList<Action> Scheduler::acked(int buffer)
{
    if (valid(buffer)) {
        m_slots[buffer - 1] = Slot::Free;
        m_inSlot[buffer - 1].reset();
    }
    return pump();
}

QList<Action> Scheduler::failed(int buffer)
{
    QList<Action> actions;
    if (valid(buffer)) {
        const int i = buffer - 1;
        // After TAKEN the game has the message: only its handler failed, nothing to drop.
        if (m_slots[i] == Slot::Poking && m_inSlot[i])
            actions.append(Drop{
                *m_inSlot[i], QStringLiteral("the game did not take message %1 from %2")
                                  .arg(printable(m_inSlot[i]->key), printable(m_inSlot[i]->nick))});
        m_slots[i] = Slot::Free;
        m_inSlot[i].reset();
    }
    actions.append(pump());
    return actions;
}

// Each failed() may already start the next waiting message. That one goes into the lowest free
// buffer, which is n or one before it, so the loop never reaches it and fails it too.
QList<Action> Scheduler::gameGone()
{
    QList<Action> actions;
    for (int n = 1; n <= kBuffers; ++n) {
        if (m_slots[n - 1] != Slot::Free)
            actions.append(failed(n));
    }
    actions.append(pump());
    return actions;
}

// Only the exact value "closed" shuts the door; any other opens it. Messages already in a buffer
// are left to finish.
QList<Action> Scheduler::setDoor(const QString &value)
{
    QList<Action> actions;
    m_doorClosed = value == QLatin1String("closed");
    if (m_doorClosed) {
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->own) {
                ++it;
                continue;
            }
            actions.append(Drop{it->message,
                                QStringLiteral("door closed: message %1 from %2 not delivered")
                                    .arg(printable(it->message.key), printable(it->message.nick))});
            it = m_queue.erase(it);
        }
    }
    actions.append(pump());
    return actions;
}

// Returns one delivery or nothing. With buffer 1 Taken, buffer 2 Free and two messages waiting,
// the first goes out as Deliver{2}; the second waits until buffer 2 is reported taken, acked or
// failed.
QList<Action> Scheduler::pump()
{
    // One message at a time is on its way in: the next starts only when the game holds the
    // previous one's DATAn, so the game sees them in arrival order.
    if (m_queue.empty())
        return {};
    if (std::find(m_slots.begin(), m_slots.end(), Slot::Poking) != m_slots.end())
        return {};
    const auto free = std::find(m_slots.begin(), m_slots.end(), Slot::Free);
    if (free == m_slots.end())
        return {};
    const int i = int(free - m_slots.begin());
    Message message = m_queue.front().message;
    m_queue.pop_front();
    m_slots[i] = Slot::Poking;
    // A copy stays here so that failed() can report which message was lost.
    m_inSlot[i] = message;
    return {Deliver{i + 1, std::move(message)}};
}

Inbound::Inbound(qsizetype maxNicks, qsizetype maxQueued)
    : m_pairer(maxNicks), m_scheduler(maxQueued)
{
}

// A first key yields no action. A reason and a message never come together, since receive() gives
// a reason only where it returns nothing.
QList<Action> Inbound::ctcpReceived(const QString &nick, const ctcp::Request &request)
{
    QString reason;
    const std::optional<Message> message = m_pairer.receive(nick, request, &reason);
    QList<Action> actions;
    if (!reason.isEmpty())
        actions.append(Drop{Message{nick, QString(), request.rest}, reason});
    if (message)
        actions.append(m_scheduler.peerMessage(*message));
    return actions;
}

QList<Action> Inbound::nickAnswer(const QString &ownNick)
{
    return m_scheduler.ownMessage(Message{ownNick, QStringLiteral("NICK"), ownNick});
}

} // namespace inbound
