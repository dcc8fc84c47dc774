#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <functional>

// The session log "GRWLOG.TXT" in the working folder: append-only UTF-8 text, one line each
// for a session start, a session end, a chat line sent and a chat line received, every line
// ended by CR LF.
namespace chat {

inline const QString kLogFileName = QStringLiteral("GRWLOG.TXT");

// D: the locale's short date, a blank, and its long time without the time zone (narrow and
// no-break spaces written as plain blanks); the date alone at midnight, that is within the
// day's first whole second, the clock's text having no finer unit.
QString logDateTime(const QDateTime &when, const QLocale &locale = QLocale::system());
// A date-time format without its time zone field ("t", with its brackets and the separators
// that join it to the rest): "h:mm:ss AP t" gives "h:mm:ss AP".
QString timeFormatWithoutZone(QString format);

// The four kinds of line, without their CR LF. A chat line's nick and text are written as
// shownText() shows them (chat_lines.h), so that no text in the log acts on a terminal.
QString sessionStartLine(const QString &peerNick, const QDateTime &when);
QString sessionEndLine(const QDateTime &when);
QString chatSentLine(const QString &ownNick, const QString &text);
QString chatReceivedLine(const QString &peerNick, const QString &text);

// Writes lines to the log. Each line is opened with O_APPEND, written whole with its CR LF in
// one write and closed, so two games in one folder never interleave. A new log is created 0600,
// since it holds the chats; an existing one keeps its mode. A line that cannot be written is
// lost silently: no caller ever stops for the log.
class SessionLog
{
public:
    using Clock = std::function<QDateTime()>;

    explicit SessionLog(QString path = kLogFileName, Clock clock = &QDateTime::currentDateTime);

    void AppendLogLine(const QString &line) const;
    // The session lines, with the clock read just before the line is built.
    void appendSessionStart(const QString &peerNick) const;
    void appendSessionEnd() const;

    const QString &path() const { return m_path; }
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    QString m_path;
    Clock m_clock;
};

} // namespace chat
