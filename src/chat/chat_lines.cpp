#include "chat/chat_lines.h"

#include <Qt>

namespace chat {

QString sentTranscriptLine(const QString &ownNick, const QString &text)
{
    return ownNick + u'>' + text + QStringLiteral(" \r\n");
}

QString receivedTranscriptLine(const QString &peerNick, const QString &text)
{
    return peerNick + QStringLiteral("> ") + text + QStringLiteral(" \r\n");
}

bool isSendKey(int qtKey)
{
    return qtKey == Qt::Key_Return || qtKey == Qt::Key_Enter;
}

QString boxAfterSend(const QString &box, const QString &sent)
{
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
    if (text == lastTaken)
        return Submitted::DoublePress;
    m_waiting.append(text);
    return Submitted::Queued;
}

bool SendQueue::next()
{
    if (m_waiting.isEmpty()) {
        m_busy = false;
        m_current.clear();
        return false;
    }
    m_current = m_waiting.takeFirst();
    return true;
}

} // namespace chat
