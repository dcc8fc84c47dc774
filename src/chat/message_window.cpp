#include "chat/message_window.h"

#include "bridge/receive_buffers.h"
#include "chat/session_log.h"
#include "state/messages.h"
#include "state/session_state.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace chat {

MessageWindow::MessageWindow(QPlainTextEdit &CHATLOG, QLineEdit &CHATSEND,
                             const SessionState &state, MessageSet &messages,
                             ReceiveBuffers &buffers, const SessionLog &log)
    : m_chatLog(CHATLOG), m_chatSend(CHATSEND), m_state(state), m_messages(messages),
      m_buffers(buffers), m_log(log), m_transcript(CHATLOG)
{
}

void MessageWindow::onSendKey()
{
    if (m_queue.submit(m_chatSend.text()) != SendQueue::Submitted::Start)
        return; // the send already running takes the line in its turn, or it was sent already
    do {
        sendOne(m_queue.current());
    } while (m_queue.next());
}

void MessageWindow::sendOne(const QString &T)
{
    // Pauses after each line (processPendingEvents through the seam): pokes are dispatched
    // there, and the user may type on or press Enter again (queued, see onSendKey).
    m_messages.sendChat(T);
    // Re-read after the pauses: a NICK may have arrived meanwhile.
    const QString ownNick = m_state.OwnNick();
    m_transcript.append(sentTranscriptLine(ownNick, T));
    m_log.AppendLogLine(chatSentLine(ownNick, T));
    // Only the line sent leaves the box: what was typed after it during the pauses stays.
    // When a later Enter queued the box's text, that send clears the box in its turn.
    if (!m_queue.hasQueued()) {
        const QString box = m_chatSend.text();
        const QString rest = boxAfterSend(box, T);
        if (rest != box) {
            const int caret = m_chatSend.cursorPosition();
            m_chatSend.setText(rest);
            m_chatSend.setCursorPosition(qMax(0, caret - int(T.size())));
        }
    }
    ScrollTranscriptToEnd();
}

void MessageWindow::receiveChat(int n)
{
    // NICKn equals PeerNick: the dispatcher checked it, and nothing has run since.
    const QString peerNick = m_state.PeerNick();
    const QString text = m_buffers.data(n);
    m_transcript.append(receivedTranscriptLine(peerNick, text));
    m_log.AppendLogLine(chatReceivedLine(peerNick, text));
    // Runs the dispatcher again, nested; nothing below depends on what it finds.
    m_buffers.clear(n);
    ScrollTranscriptToEnd();
}

void MessageWindow::ScrollTranscriptToEnd()
{
    if (m_focusStays && m_focusStays()) {
        // A keyboard player on the board stays there: the line still comes into view.
        m_chatLog.moveCursor(QTextCursor::End);
        return;
    }
    // The focus moves through CHATLOG as a caret move by keyboard would need it; setFocus()
    // moves it within the window even while another window is active, so a line that comes
    // in meanwhile leaves CHATSEND ready when the user comes back.
    m_chatLog.setFocus(Qt::OtherFocusReason);
    // What Ctrl+End does in the box: the caret to the end, the selection gone, the last line
    // scrolled into view. Called directly, so nothing between the chord and the box (an
    // input method, a window manager's key binding) can swallow it.
    m_chatLog.moveCursor(QTextCursor::End);
    m_chatSend.setFocus(Qt::OtherFocusReason);
}

SendKeyFilter::SendKeyFilter(std::function<void()> onSend, QObject *parent)
    : QObject(parent), m_onSend(std::move(onSend))
{
}

bool SendKeyFilter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && isSendKey(static_cast<QKeyEvent *>(event)->key())) {
        // A copy: the send pauses, and the filter may be replaced meanwhile.
        if (const std::function<void()> send = m_onSend)
            send();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace chat
