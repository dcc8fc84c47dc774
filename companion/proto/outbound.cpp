// Outbound pairs on the wire: each game message becomes, per piece,
//
//   "PRIVMSG " TARGET " :\x01GRK " KEY "\x01" CR LF
//   "PRIVMSG " TARGET " :\x01GRD " DATA "\x01" CR LF
//
// sized so that the peer's copy, with the server's ":" NICK "!" ["~"] USER "@" HOST prefix
// in front, still fits in 512 bytes.
#include "companion/proto/outbound.h"

#include "companion/proto/ctcp.h"
#include "companion/proto/irc_message.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace outbound {

namespace {

// UTF-8 bytes of one UTF-16 unit: a surrogate pair is 4 in all (the high half counts it),
// a lone surrogate is counted as the 3 of its replacement character.
qsizetype utf8Bytes(QStringView text, qsizetype i)
{
    const char16_t u = text[i].unicode();
    if (u < 0x80)
        return 1;
    if (u < 0x800)
        return 2;
    if (QChar::isHighSurrogate(u) && i + 1 < text.size() &&
        QChar::isLowSurrogate(text[i + 1].unicode()))
        return 4;
    if (QChar::isLowSurrogate(u) && i > 0 && QChar::isHighSurrogate(text[i - 1].unicode()))
        return 0;
    return 3;
}

// Pieces of text of at most budget UTF-8 bytes each, cut at grapheme cluster boundaries
// where a whole cluster fits, else between code points (never inside a UTF-8 sequence).
QStringList splitText(const QString &text, qsizetype budget)
{
    const QStringView view(text);
    QList<qsizetype> prefix(view.size() + 1, 0); // UTF-8 bytes before each index
    for (qsizetype i = 0; i < view.size(); ++i)
        prefix[i + 1] = prefix[i] + utf8Bytes(view, i);
    if (prefix.back() <= budget)
        return {text};

    QList<qsizetype> graphemes;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype b = finder.toNextBoundary(); b > 0; b = finder.toNextBoundary())
        graphemes.append(b);

    QStringList pieces;
    qsizetype start = 0;
    qsizetype g = 0; // first grapheme boundary after start
    while (start < view.size()) {
        while (g < graphemes.size() && graphemes[g] <= start)
            ++g;
        qsizetype end = start;
        for (qsizetype k = g; k < graphemes.size(); ++k) {
            if (prefix[graphemes[k]] - prefix[start] > budget)
                break;
            end = graphemes[k];
        }
        if (end == start) {
            // A cluster longer than a piece: cut it between code points.
            qsizetype i = start;
            while (i < view.size()) {
                qsizetype next = i + 1;
                if (next < view.size() && utf8Bytes(view, next) == 0)
                    ++next; // keep a surrogate pair together
                if (prefix[next] - prefix[start] > budget)
                    break;
                i = next;
            }
            end = i;
        }
        pieces.append(view.mid(start, end - start).toString());
        start = end;
    }
    return pieces;
}

std::optional<QByteArray> privmsg(const QString &target, const QString &word,
                                  const std::optional<QString> &rest)
{
    const std::optional<QString> text = ctcp::encode(word, rest);
    if (!text)
        return std::nullopt;
    return irc::formatLine(QStringLiteral("PRIVMSG"), {target, *text});
}

Result refused(const QString &reason)
{
    return Result{std::nullopt, {reason}};
}

} // namespace

qsizetype maxCtcpTextBytes(const RelayLimits &limits, const QString &target, const QString &word)
{
    const qsizetype prefix = 1 + limits.nickBytes + 1 + 1 + limits.userBytes + 1 + limits.hostBytes;
    const qsizetype line = prefix + qsizetype(sizeof(" PRIVMSG ") - 1) + target.toUtf8().size() +
                           qsizetype(sizeof(" :") - 1) + 1 + word.toUtf8().size() + 1 + 1 + 2;
    return irc::kMaxLineBytes - line;
}

qsizetype Unit::lineCount() const
{
    qsizetype n = 0;
    for (const QList<QByteArray> &group : groups)
        n += group.size();
    return n;
}

QList<QByteArray> Unit::lines() const
{
    QList<QByteArray> out;
    for (const QList<QByteArray> &group : groups)
        out.append(group);
    return out;
}

Pairer::Pairer(RelayLimits limits, qsizetype maxKeysPerNick, qsizetype maxNicks)
    : m_limits(limits), m_maxPerNick(std::max<qsizetype>(1, maxKeysPerNick)),
      m_maxNicks(std::max<qsizetype>(1, maxNicks))
{
}

qsizetype Pairer::heldKeys() const
{
    qsizetype n = 0;
    for (const Stack &stack : m_stacks)
        n += qsizetype(stack.keys.size());
    return n;
}

std::optional<Pairer::Held> Pairer::takeKey(const QString &target)
{
    const auto it = std::find_if(m_stacks.begin(), m_stacks.end(),
                                 [&](const Stack &stack) { return stack.target == target; });
    if (it == m_stacks.end())
        return std::nullopt;
    Held held = std::move(it->keys.back());
    it->keys.pop_back();
    if (it->keys.empty())
        m_stacks.erase(it);
    return held;
}

Result Pairer::add(const gamecmd::Ctcp &line)
{
    if (line.word == ctcp::kKeyWord) {
        const QString key = line.rest.value_or(QString());
        if (key.toUtf8().size() > maxCtcpTextBytes(m_limits, line.nick, line.word)) {
            Result result = holdKey(Held{line.nick, key, true});
            result.dropped.append(
                QStringLiteral("key line to %1 too long: not sent").arg(line.nick));
            return result;
        }
        return holdKey(Held{line.nick, key});
    }
    if (line.word == ctcp::kDataWord) {
        // The most recent key to the same nick: nested senders complete inner pairs first.
        if (const std::optional<Held> held = takeKey(line.nick)) {
            if (held->refused)
                return refused(QStringLiteral("data line to %1 of a refused key line: not sent")
                                   .arg(line.nick));
            return pair(*held, line);
        }
        return refused(
            QStringLiteral("data line to %1 without its key line: not sent").arg(line.nick));
    }
    return single(line);
}

Result Pairer::pair(const Held &held, const gamecmd::Ctcp &data)
{
    const std::optional<QByteArray> keyLine = privmsg(held.target, ctcp::kKeyWord, held.key);
    if (!keyLine)
        return refused(
            QStringLiteral("key %1 to %2 cannot be sent: pair dropped").arg(held.key, held.target));

    const qsizetype budget = maxCtcpTextBytes(m_limits, held.target, ctcp::kDataWord);
    QStringList pieces;
    if (!data.rest) {
        pieces.append(QString());
    } else if (held.key == ctcp::kChatKey && budget >= 4) {
        pieces = splitText(*data.rest, budget);
    } else if (data.rest->toUtf8().size() <= budget) {
        pieces.append(*data.rest);
    } else {
        return refused(QStringLiteral("data of %1 to %2 is %3 bytes, at most %4 fit in one line: "
                                      "pair not sent")
                           .arg(held.key, held.target)
                           .arg(data.rest->toUtf8().size())
                           .arg(std::max<qsizetype>(0, budget)));
    }

    Unit unit{held.target, held.key, {}};
    for (const QString &piece : std::as_const(pieces)) {
        const std::optional<QByteArray> dataLine = privmsg(
            held.target, ctcp::kDataWord, data.rest ? std::optional<QString>(piece) : std::nullopt);
        if (!dataLine)
            return refused(QStringLiteral("data of %1 to %2 cannot be sent: pair dropped")
                               .arg(held.key, held.target));
        unit.groups.append({*keyLine, *dataLine});
    }
    return Result{unit, {}};
}

Result Pairer::single(const gamecmd::Ctcp &line)
{
    const qsizetype budget = maxCtcpTextBytes(m_limits, line.nick, line.word);
    if (line.rest && line.rest->toUtf8().size() > budget)
        return refused(
            QStringLiteral("CTCP %1 to %2 too long: not sent").arg(line.word, line.nick));
    const std::optional<QByteArray> wire = privmsg(line.nick, line.word, line.rest);
    if (!wire || budget < 0)
        return refused(QStringLiteral("CTCP %1 to %2 cannot be sent").arg(line.word, line.nick));
    return Result{Unit{line.nick, QString(), {{*wire}}}, {}};
}

Result Pairer::holdKey(Held held)
{
    Result result;
    auto drop = [&result](const Held &key) {
        if (!key.refused)
            result.dropped.append(QStringLiteral("key %1 to %2 never got its data line: dropped")
                                      .arg(key.key, key.target));
    };
    auto it = std::find_if(m_stacks.begin(), m_stacks.end(),
                           [&](const Stack &stack) { return stack.target == held.target; });
    Stack stack;
    if (it != m_stacks.end()) {
        stack = std::move(*it);
        m_stacks.erase(it);
    } else if (qsizetype(m_stacks.size()) >= m_maxNicks) {
        for (const Held &key : m_stacks.front().keys)
            drop(key);
        m_stacks.pop_front();
    }
    if (stack.target.isEmpty())
        stack.target = held.target;
    if (qsizetype(stack.keys.size()) >= m_maxPerNick) {
        drop(stack.keys.front());
        stack.keys.pop_front();
    }
    stack.keys.push_back(std::move(held));
    m_stacks.push_back(std::move(stack)); // now the most recent
    return result;
}

QStringList Pairer::refuse(const QString &target, const QString &word)
{
    if (word == ctcp::kKeyWord)
        return holdKey(Held{target, QString(), true}).dropped;
    if (word == ctcp::kDataWord) {
        if (const std::optional<Held> held = takeKey(target); held && !held->refused)
            return {QStringLiteral("key %1 to %2 dropped: its data line was refused")
                        .arg(held->key, held->target)};
    }
    return {};
}

QStringList Pairer::discardHeld(const QString &why)
{
    QStringList reasons;
    for (const Stack &stack : m_stacks) {
        for (const Held &held : stack.keys) {
            if (!held.refused)
                reasons.append(
                    QStringLiteral("key %1 to %2 dropped: %3").arg(held.key, held.target, why));
        }
    }
    m_stacks.clear();
    return reasons;
}

Queue::Queue(qsizetype maxUnits) : m_max(std::max<qsizetype>(1, maxUnits)) {}

std::optional<QString> Queue::push(Unit unit)
{
    std::optional<QString> reason;
    if (size() >= m_max) {
        // The unit on the wire already is finished, not dropped: the oldest waiting one goes.
        const bool started = m_group > 0 || m_line > 0;
        auto victim = m_units.begin() + ((started && m_units.size() > 1) ? 1 : 0);
        reason = QStringLiteral("outbound queue full (%1 messages): dropped the oldest, %2 to %3")
                     .arg(m_max)
                     .arg(victim->key.isEmpty() ? QStringLiteral("a CTCP") : victim->key,
                          victim->target);
        if (victim == m_units.begin()) {
            m_group = 0;
            m_line = 0;
        }
        m_units.erase(victim);
    }
    m_units.push_back(std::move(unit));
    return reason;
}

QList<QByteArray> Queue::takeDue(TokenBucket &bucket, const Hold &held)
{
    QList<QByteArray> out;
    while (!m_units.empty()) {
        if (m_group == 0 && m_line == 0 && held && held(m_units.front())) {
            // The first unit that may go moves ahead of those that wait; the others keep
            // their order.
            const auto next = std::find_if(m_units.begin(), m_units.end(),
                                           [&](const Unit &u) { return !held(u); });
            if (next == m_units.end())
                break;
            std::rotate(m_units.begin(), next, next + 1);
        }
        const Unit &unit = m_units.front();
        if (m_group >= unit.groups.size()) {
            m_units.pop_front();
            m_group = 0;
            m_line = 0;
            continue;
        }
        const QList<QByteArray> &group = unit.groups[m_group];
        if (m_line >= group.size()) {
            ++m_group;
            m_line = 0;
            continue;
        }
        if (!bucket.tryTake())
            break;
        out.append(group[m_line]);
        ++m_line;
    }
    return out;
}

bool Queue::hasDue(const Hold &held) const
{
    if (m_units.empty())
        return false;
    if (!held || m_group > 0 || m_line > 0)
        return true;
    return std::any_of(m_units.begin(), m_units.end(), [&](const Unit &u) { return !held(u); });
}

void Queue::connectionLost()
{
    m_line = 0;
}

} // namespace outbound
