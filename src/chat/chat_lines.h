#pragma once

#include <QString>
#include <QStringList>

// The chat's texts and rules that need no window.
namespace chat {

// Chat text as the transcript and the log show it (the wire carries it as typed): U+2028 and
// U+2029 as \u2028 and \u2029, C0 and C1 controls and DEL as printable() spells them (\x1b),
// and the bidirectional controls U+202A-U+202E and U+2066-U+2069 as \u202A ... \u2069, so
// that a line draws no line of its own, acts on no terminal and reorders nothing after it.
// Everything else, a backslash included, stays as it is.
QString shownText(const QString &text);
// The same for lines joined by "\n": each "\n" stays a line break.
QString shownLines(const QString &lines);

// The transcript's chat lines, each with its CR LF: a sent line has no blank after ">", a
// received one exactly one; both end with one blank before the CR LF. Nick and text as
// shownText() shows them, nothing trimmed or split. (The log's chat lines are chatSentLine
// and chatReceivedLine of session_log.h.)
QString sentTranscriptLine(const QString &ownNick, const QString &text);
QString receivedTranscriptLine(const QString &peerNick, const QString &text);

// Whether a key pressed in CHATSEND sends the line: Enter, on the main keys or the keypad,
// whatever modifiers are held (the caller never looks at them).
bool isSendKey(int qtKey);

// What CHATSEND holds once the line `sent` has gone: `sent` taken off the front of `box` when
// the box still starts with it, so that what the user typed after it stays; a box that no
// longer starts with it (the user replaced it meanwhile) is left as it is.
QString boxAfterSend(const QString &box, const QString &sent);

// The order in which a run of quick Enters sends. A send pauses between its two command lines
// and after them, and an Enter can come in those pauses; its line must not go out between the
// lines of the one being sent. So one send runs at a time and the others wait, in order.
class SendQueue
{
public:
    enum class Submitted
    {
        Start,      // nothing was being sent: send current() now
        Queued,     // a send is running: the text goes after it (and any queued before it)
        DoublePress // the box still holds the text last taken: nothing more is sent
    };

    // Enter, with CHATSEND holding text.
    Submitted submit(const QString &text);
    // The line being sent; empty when nothing is.
    const QString &current() const { return m_current; }
    bool busy() const { return m_busy; }
    // Lines waiting behind the current one.
    bool hasQueued() const { return !m_waiting.isEmpty(); }
    // The current send is complete. True when the next waiting line is now current(), false
    // when nothing is left to send.
    bool next();

private:
    bool m_busy = false;
    QString m_current;
    QStringList m_waiting;
};

} // namespace chat
