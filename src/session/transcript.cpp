#include "session/transcript.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

void Transcript::append(const QString &text)
{
    // A cursor of our own: the user's cursor and selection stay where they are.
    QTextCursor cursor(m_chatLog.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
}

void Transcript::empty()
{
    m_chatLog.clear();
}

QString Transcript::text() const
{
    return m_chatLog.toPlainText();
}
