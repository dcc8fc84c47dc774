#include "chat/transcript.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

namespace chat {

void Transcript::append(const QString &text)
{
    QTextDocument *document = m_chatLog.document();
    // The box's text is set to its old text plus the line: like any new text, that leaves
    // nothing to undo, so Ctrl+Z can never take a received line out again, and the undo
    // history does not grow with every line of a long session.
    document->setUndoRedoEnabled(false);
    // A cursor of our own: the user's cursor and selection stay where they are.
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    document->setUndoRedoEnabled(true);
}

void Transcript::empty()
{
    m_chatLog.clear();
}

QString Transcript::text() const
{
    return m_chatLog.toPlainText();
}

} // namespace chat
