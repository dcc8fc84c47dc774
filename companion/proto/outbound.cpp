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
        // A pair on the wire already is finished, not dropped: the oldest waiting unit goes.
        const bool midPair = m_units.front().line > 0;
        auto victim = m_units.begin() + ((midPair && m_units.size() > 1) ? 1 : 0);
        reason = QStringLiteral("outbound queue full (%1 messages): dropped the oldest, %2 to %3")
                     .arg(m_max)
                     .arg(victim->unit.key.isEmpty() ? QStringLiteral("a CTCP") : victim->unit.key,
                          victim->unit.target);
        m_units.erase(victim);
    }
    auto at = m_units.end();
    if (unit.key == ctcp::kGameKey) {
        // Ahead of the chat queued before it, and no further: not past any other key, nor
        // into a pair on its way.
        while (at != m_units.begin() && std::prev(at)->unit.key == ctcp::kChatKey &&
               !(std::prev(at) == m_units.begin() && m_units.front().line > 0))
            --at;
    }
    m_units.insert(at, Entry{std::move(unit)});
    return reason;
}

QStringList Queue::keys() const
{
    QStringList out;
    for (const Entry &entry : m_units)
        out << entry.unit.key;
    return out;
}

std::optional<qsizetype> Queue::nextIndex(const Hold &held) const
{
    if (m_units.empty())
        return std::nullopt;
    // A pair half on the wire goes on first, whatever waits.
    if (m_units.front().line > 0 || !held)
        return 0;
    for (qsizetype i = 0; i < size(); ++i) {
        if (!held(m_units[size_t(i)].unit))
            return i;
    }
    return std::nullopt;
}

Queue::Next Queue::nextOf(const Entry &entry, const pacing::Allowance &allowance) const
{
    const QList<QByteArray> &group = entry.unit.groups[entry.group];
    Next next;
    for (const QByteArray &line : group)
        next.lines << line.size();
    // A pair that could never go whole (one line at a time) goes line by line.
    const pacing::Profile &profile = allowance.profile();
    qint64 before = 0;
    for (qsizetype i = 0; i + 1 < next.lines.size(); ++i)
        before += profile.costMs(next.lines[i]);
    if (entry.line > 0 || (!profile.unpaced() && before > profile.aheadMs)) {
        next.lines = {group[entry.line].size()};
        return next;
    }
    if (entry.unit.key == ctcp::kChatKey) {
        // Room kept for a move to the same nick: its two lines, START being its longest data.
        for (const char *word : {"GRK", "GRD"}) {
            const QString rest = QLatin1String(word) == ctcp::kKeyWord ? QString(ctcp::kGameKey)
                                                                       : QStringLiteral("START");
            if (const std::optional<QByteArray> line =
                    privmsg(entry.unit.target, QLatin1String(word), rest))
                next.reserve << line->size();
        }
    }
    return next;
}

QList<QByteArray> Queue::takeDue(pacing::Allowance &allowance, const Hold &held)
{
    QList<QByteArray> out;
    for (;;) {
        const std::optional<qsizetype> index = nextIndex(held);
        if (!index)
            break;
        // The first unit that may go moves ahead of those that wait; the others keep their
        // order.
        std::rotate(m_units.begin(), m_units.begin() + *index, m_units.begin() + *index + 1);
        Entry &entry = m_units.front();
        if (entry.group >= entry.unit.groups.size()) {
            m_units.pop_front();
            continue;
        }
        const Next next = nextOf(entry, allowance);
        if (!allowance.fits(next.lines, next.reserve))
            break;
        const QList<QByteArray> &group = entry.unit.groups[entry.group];
        for (qsizetype n = 0; n < next.lines.size(); ++n) {
            out.append(group[entry.line]);
            allowance.charge(group[entry.line].size());
            ++entry.line;
        }
        if (entry.line >= group.size()) {
            ++entry.group;
            entry.line = 0;
        }
        // Gone whole: out of the queue at once, so that its size says what still waits.
        if (entry.group >= entry.unit.groups.size())
            m_units.pop_front();
    }
    return out;
}

qint64 Queue::msUntilDue(const pacing::Allowance &allowance, const Hold &held) const
{
    const std::optional<qsizetype> index = nextIndex(held);
    if (!index)
        return -1;
    const Entry &entry = m_units[size_t(*index)];
    if (entry.group >= entry.unit.groups.size())
        return 0;
    const Next next = nextOf(entry, allowance);
    return allowance.msUntilFits(next.lines, next.reserve);
}

void Queue::connectionLost()
{
    for (Entry &entry : m_units)
        entry.line = 0;
}

} // namespace outbound
