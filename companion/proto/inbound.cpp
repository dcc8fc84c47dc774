// Inbound: CTCP requests from peers ("\x01GRK KEY\x01", then "\x01GRD DATA\x01" from the same
// source nick!user@host) become messages, delivered into the game's receive buffers NICKn,
// KEYn, DATAn.
#include "companion/proto/inbound.h"

#include "companion/proto/game_command.h"
#include "link/printable.h"

#include <algorithm>

namespace inbound {

namespace {

QString nickOf(const QString &source)
{
    qsizetype end = source.indexOf(u'!');
    if (end < 0)
        end = source.indexOf(u'@');
    return end < 0 ? source : source.left(end);
}

} // namespace

Pairer::Pairer(Clock clock, qsizetype maxSenders, qint64 holdMs)
    : m_clock(std::move(clock)), m_max(std::max<qsizetype>(1, maxSenders)), m_holdMs(holdMs)
{
}

void Pairer::expire(QStringList *dropped)
{
    const qint64 now = m_clock();
    for (auto it = m_order.begin(); it != m_order.end();) {
        // A clock that went back counts as no time passed, never as a long one.
        if (now - it->since < m_holdMs) {
            ++it;
            continue;
        }
        if (dropped)
            // The number first: a "%3" in a peer's key must stay as it is.
            dropped->append(QStringLiteral("key %2 from %3 forgotten: no data for it within %1 s")
                                .arg(m_holdMs / 1000)
                                .arg(printable(it->key), printable(it->source)));
        m_keys.remove(it->source);
        it = m_order.erase(it);
    }
}

void Pairer::hold(Entry entry)
{
    const QString source = entry.source;
    m_order.push_back(std::move(entry));
    m_keys.insert(source, std::prev(m_order.end()));
}

std::optional<Message> Pairer::receive(const QString &source, const ctcp::Request &request,
                                       QStringList *dropped)
{
    const bool key = request.word == ctcp::kKeyWord;
    const bool data = request.word == ctcp::kDataWord;
    // Any other word: no reply, no state, so a stranger can neither probe nor fill us.
    if (!key && !data)
        return std::nullopt;
    expire(dropped);
    auto drop = [&](const QString &reason) {
        if (dropped)
            dropped->append(reason);
    };

    if (key) {
        const auto found = m_keys.find(source);
        if (found != m_keys.end()) {
            drop(QStringLiteral("key %1 from %2 replaced by a newer one before its data")
                     .arg(printable((*found)->key), printable(source)));
            m_order.erase(*found);
            m_keys.erase(found);
        } else if (m_keys.size() >= m_max) {
            // Every held key is younger than the hold time (expire() ran): the newcomer's
            // goes, so that a sender can rely on its key being kept.
            drop(QStringLiteral("too many senders with half a message (%1): key %2 from %3 dropped")
                     .arg(m_max)
                     .arg(printable(request.rest), printable(source)));
            return std::nullopt;
        }
        hold(Entry{source, request.rest, m_clock()});
        return std::nullopt;
    }

    const auto found = m_keys.find(source);
    if (found == m_keys.end()) {
        drop(QStringLiteral("data from %1 without a key: dropped").arg(printable(source)));
        return std::nullopt;
    }
    Message message{nickOf(source), (*found)->key, request.rest};
    m_order.erase(*found);
    m_keys.erase(found);
    return message;
}

QStringList Pairer::forget(const QString &nick)
{
    QStringList dropped;
    for (auto it = m_order.begin(); it != m_order.end();) {
        if (nickOf(it->source) != nick) {
            ++it;
            continue;
        }
        dropped.append(QStringLiteral("key %1 from %2 forgotten: the sender has gone")
                           .arg(printable(it->key), printable(it->source)));
        m_keys.remove(it->source);
        it = m_order.erase(it);
    }
    return dropped;
}

void Pairer::rename(const QString &from, const QString &to)
{
    if (from == to)
        return;
    QList<Entry> moved;
    for (auto it = m_order.begin(); it != m_order.end();) {
        if (nickOf(it->source) != from) {
            ++it;
            continue;
        }
        Entry entry = *it;
        entry.source = to + entry.source.mid(from.size());
        moved.append(std::move(entry));
        m_keys.remove(it->source);
        it = m_order.erase(it);
    }
    for (Entry &entry : moved) {
        // A key the new name held already is older than the one that moves in.
        if (const auto found = m_keys.find(entry.source); found != m_keys.end()) {
            m_order.erase(*found);
            m_keys.erase(found);
        }
        hold(std::move(entry));
    }
}

std::optional<QString> senderNick(const QString &source, qsizetype nickLen)
{
    const QString nick = nickOf(source);
    if (!gamecmd::isValidNick(nick) || (nickLen > 0 && nick.size() > nickLen))
        return std::nullopt;
    return nick;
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
    // The game takes a NICK as its own nick: from a peer it would rewrite the data of every
    // request the game sends afterwards. Only we tell it our nick (ownMessage).
    if (message.key == kNickKey)
        return {Drop{message, QStringLiteral("key NICK from %1 refused: only this IRC client "
                                             "tells the game its nick")
                                  .arg(printable(message.nick))}};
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

QList<Action> Scheduler::taken(int buffer)
{
    if (valid(buffer) && m_slots[buffer - 1] == Slot::Poking)
        m_slots[buffer - 1] = Slot::Taken;
    return pump();
}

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
    m_inSlot[i] = message;
    return {Deliver{i + 1, std::move(message)}};
}

Inbound::Inbound(Clock clock, qsizetype maxSenders, qsizetype maxQueued)
    : m_pairer(std::move(clock), maxSenders), m_scheduler(maxQueued)
{
}

QList<Action> Inbound::ctcpReceived(const QString &source, const ctcp::Request &request,
                                    qsizetype nickLen)
{
    QList<Action> actions;
    const bool ours = request.word == ctcp::kKeyWord || request.word == ctcp::kDataWord;
    if (!ours)
        return actions;
    const std::optional<QString> nick = senderNick(source, nickLen);
    if (!nick) {
        const QString from = source.isEmpty()
                                 ? QStringLiteral("no sender")
                                 : QLatin1Char('"') + printable(source) + QLatin1Char('"');
        actions.append(
            Drop{Message{QString(), QString(), request.rest},
                 QStringLiteral("%1 from %2 dropped: not a user's nick").arg(request.word, from)});
        return actions;
    }
    QStringList reasons;
    const std::optional<Message> message = m_pairer.receive(source, request, &reasons);
    for (const QString &reason : std::as_const(reasons))
        actions.append(Drop{Message{*nick, QString(), request.rest}, reason});
    if (message)
        actions.append(m_scheduler.peerMessage(*message));
    return actions;
}

QList<Action> Inbound::forget(const QString &nick)
{
    QList<Action> actions;
    for (const QString &reason : m_pairer.forget(nick))
        actions.append(Drop{Message{nick, QString(), QString()}, reason});
    return actions;
}

QList<Action> Inbound::nickAnswer(const QString &ownNick)
{
    return m_scheduler.ownMessage(Message{ownNick, kNickKey, ownNick});
}

} // namespace inbound
