#pragma once

#include "chat/chat_lines.h"
#include "chat/transcript.h"

#include <QObject>

#include <functional>

class MessageSet;
class QLineEdit;
class QPlainTextEdit;
class ReceiveBuffers;
class SessionState;
namespace chat {
class SessionLog;
}

namespace chat {

// The message window frameMESSAGE: a line typed into CHATSEND goes to PeerNick as MESSAGE and
// into the transcript CHATLOG and the log; a MESSAGE from PeerNick goes into both the same way.
// No state of its own besides the lines of quick Enters waiting their turn, and no message box
// ever: every step goes on whatever the one before it did.
class MessageWindow
{
public:
    MessageWindow(QPlainTextEdit &CHATLOG, QLineEdit &CHATSEND, const SessionState &state,
                  MessageSet &messages, ReceiveBuffers &buffers, const SessionLog &log);

    // Enter in CHATSEND: sends what the box holds now. Pauses between and after the two lines;
    // an Enter in those pauses does not start a second send (see SendQueue).
    void onSendKey();
    // The dispatcher's MESSAGE action for buffer n, once NICKn equals PeerNick: the line into
    // the transcript and the log, the buffer cleared, the transcript scrolled to its end.
    void receiveChat(int n);
    // CHATLOG gets the focus, its caret goes to the end of the text (which brings the last
    // line into view), and CHATSEND gets the focus back. While focusStays() holds (the focus
    // is on the board), the caret goes to the end and the focus stays where it is.
    void ScrollTranscriptToEnd();
    void setFocusStays(std::function<bool()> focusStays) { m_focusStays = std::move(focusStays); }

    Transcript &transcript() { return m_transcript; }

private:
    void sendOne(const QString &T);

    QPlainTextEdit &m_chatLog;
    QLineEdit &m_chatSend;
    const SessionState &m_state;
    MessageSet &m_messages;
    ReceiveBuffers &m_buffers;
    const SessionLog &m_log;
    Transcript m_transcript;
    SendQueue m_queue;
    std::function<bool()> m_focusStays;
};

// Watches a box for the send key and runs onSend in place of the box's own handling of it.
class SendKeyFilter : public QObject
{
public:
    SendKeyFilter(std::function<void()> onSend, QObject *parent);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void()> m_onSend;
};

} // namespace chat
