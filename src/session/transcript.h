#pragma once

#include <QString>

class QPlainTextEdit;

// The transcript CHATLOG. Notices go at the end of what it holds, without rebuilding the text,
// so whatever the user typed into it stays, and so does the place the user scrolled to.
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
