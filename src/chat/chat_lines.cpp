/*
 * Spells out control, separator and bidirectional characters for display, builds transcript lines
 * from the result, and orders the sending of typed lines. The display functions share one filter,
 * which varies only in whether line feeds survive. The queue sends nothing itself: after submit()
 * the caller sends current(), and next() must follow each finished send, or later lines stay
 * waiting.
 */
#include "chat/chat_lines.h"

#include "link/printable.h"

#include <Qt>

#include <algorithm>

namespace chat {

namespace {

bool separator(char16_t u)
{
    return u == 0x2028 || u == 0x2029;
}

bool bidiControl(char16_t u)
{
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

bool control(char16_t u)
{
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

bool spelt(char16_t u, bool keepLineFeeds)
{
    return (control(u) && !(keepLineFeeds && u == u'\n')) || separator(u) || bidiControl(u);
}

QString shown(const QString &text, bool keepLineFeeds)
{
    // The usual text holds none of them: it is returned as it is, without a copy.
    const auto first = std::find_if(text.cbegin(), text.cend(), [keepLineFeeds](QChar c) {
        return spelt(c.unicode(), keepLineFeeds);
    });
    if (first == text.cend())
        return text;
    QString out;
    out.reserve(text.size() + 16);
    out.append(QStringView(text.cbegin(), first));
    for (auto it = first; it != text.cend(); ++it) {
        const char16_t u = it->unicode();
        if (!spelt(u, keepLineFeeds))
            out += *it;
        else if (control(u))
            out += printable(QString(*it), -1);
        else
            out += QStringLiteral("\\u") +
                   QStringLiteral("%1").arg(uint(u), 4, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

} // namespace

QString shownText(const QString &text)
{
    return shown(text, false);
}

QString shownLines(const QString &lines)
{
    return shown(lines, true);
}

QString sentTranscriptLine(const QString &ownNick, const QString &text)
{
    return shownText(ownNick) + u'>' + shownText(text) + QStringLiteral(" \r\n");
}

QString receivedTranscriptLine(const QString &peerNick, const QString &text)
{
    return shownText(peerNick) + QStringLiteral("> ") + shownText(text) + QStringLiteral(" \r\n");
}

bool isSendKey(int qtKey)
{
    return qtKey == Qt::Key_Return || qtKey == Qt::Key_Enter;
}

QString boxAfterSend(const QString &box, const QString &sent)
{
    // With sent "hi", a box of "hi there" leaves " there".
    return box.startsWith(sent) ? box.mid(sent.size()) : box;
}

SendQueue::Submitted SendQueue::submit(const QString &text)
{
    if (!m_busy) {
        m_busy = true;
        m_current = text;
        return Submitted::Start;
    }
    // Compared with the line the last Enter took: a box nobody touched since then is the
    // same press twice, not a line to send again.
    const QString &lastTaken = m_waiting.isEmpty() ? m_current : m_waiting.last();
    // While "a" is being sent, a second "a" is dropped, but in "a", "b", "a" the last one is
    // queued, as only the latest line taken counts.
    if (text == lastTaken)
        return Submitted::DoublePress;
    m_waiting.append(text);
    return Submitted::Queued;
}

bool SendQueue::next()
{
    // Going idle forgets the line, so the same text submitted afterwards starts a new send.
    if (m_waiting.isEmpty()) {
        m_busy = false;
        m_current.clear();
        return false;
    }
    // The busy flag stays set, so an Enter during this send still queues.
    m_current = m_waiting.takeFirst();
    return true;
}

} // namespace chat
