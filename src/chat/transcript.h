#pragma once

#include <QString>

class QPlainTextEdit;

namespace chat {

// The transcript CHATLOG, as the chat and the session's notices write it. Each line goes at
// the end of what the box holds, so whatever the user typed into it stays and is carried
// along, and nothing is trimmed; the text already there is never rebuilt, so a line costs
// the same however long the transcript has grown.
class Transcript
{
public:
    explicit Transcript(QPlainTextEdit &chatLog) : m_chatLog(chatLog) {}

    // text as given; a CR LF in it ends a line.
    void append(const QString &text);
    void empty();
    QString text() const;

private:
    QPlainTextEdit &m_chatLog;
};

} // namespace chat
