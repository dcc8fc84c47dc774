#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Reading the session log for the viewer: plain C++ on Qt Core.
namespace chat {

// The viewer's text for whole lines of the log: every line preceded by a line break ("\n"),
// its own CR LF (or bare LF) dropped, so that the concatenation over a file starts with one
// empty line and shows each file line on a line of its own. A line that is valid UTF-8 is read
// as UTF-8; any other (a log written in an 8-bit code page) as Latin-1, so that every byte
// still shows. A last line without a line end is a line too. Each line shows through the
// chat's filter (shownLines, chat_lines.h), as lines of older logs may hold controls.
QString logLinesText(QByteArrayView wholeLines);

// Reads a log in pieces, never past the size it had when opened, so that lines appended while
// the viewer loads stay out of it as they would if it were read at once. A file that does not
// exist or cannot be read gives an empty text and is at its end at once.
class LogFileReader
{
public:
    explicit LogFileReader(const QString &path);
    ~LogFileReader();
    LogFileReader(const LogFileReader &) = delete;
    LogFileReader &operator=(const LogFileReader &) = delete;

    // The text of the whole lines in about maxBytes more of the file (more when a line is
    // longer); at the end also the last line, ended or not. Empty once at the end.
    QString next(qsizetype maxBytes);
    bool atEnd() const { return m_fd < 0 && m_pending.isEmpty(); }

    // The size when opened, and how much of it has been read so far.
    qint64 size() const { return m_size; }
    qint64 bytesRead() const { return m_read; }

private:
    void finish();

    int m_fd = -1;
    qint64 m_size = 0;
    qint64 m_read = 0;
    QByteArray m_pending; // the start of a line whose end has not been read yet
};

} // namespace chat
