#include "chat/session_log.h"

#include "chat/chat_lines.h"
#include "chat/log_write.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chat {

namespace {

bool isSeparator(QChar c)
{
    return c == u' ' || c == u',' || c == QChar(0x00A0) || c == QChar(0x202F);
}

// The first unquoted run of 't' (the time zone) in a date-time format, as [begin, end);
// begin is -1 when there is none. Text between single quotes is literal.
std::pair<qsizetype, qsizetype> findZone(const QString &format)
{
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c == u'\'') {
            quoted = !quoted;
        } else if (!quoted && c == u't') {
            qsizetype end = i;
            while (end < format.size() && format.at(end) == u't')
                ++end;
            return {i, end};
        }
    }
    return {-1, -1};
}

} // namespace

QString timeFormatWithoutZone(QString format)
{
    // Locales put the zone at either end, bare or in brackets, after a blank or a comma
    // ("h:mm:ss AP t", "HH:mm:ss (t)", "t HH:mm:ss", "HH:mm:ss, t"): it goes with its
    // brackets and the separators that tie it to the rest.
    for (auto [begin, end] = findZone(format); begin >= 0;
         std::tie(begin, end) = findZone(format)) {
        if (begin > 0 && end < format.size() &&
            ((format.at(begin - 1) == u'(' && format.at(end) == u')') ||
             (format.at(begin - 1) == u'[' && format.at(end) == u']'))) {
            --begin;
            ++end;
        }
        while (begin > 0 && isSeparator(format.at(begin - 1)))
            --begin;
        while (end < format.size() && isSeparator(format.at(end)))
            ++end;
        const bool inside = begin > 0 && end < format.size();
        format.replace(begin, end - begin, inside ? QStringLiteral(" ") : QString());
    }
    return format;
}

QString logDateTime(const QDateTime &when, const QLocale &locale)
{
    // The clock's text has whole seconds, so midnight is any time within its first second.
    const QTime time = when.time();
    QString text = locale.toString(when.date(), QLocale::ShortFormat);
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0) {
        text += u' ';
        text +=
            locale.toString(time, timeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat)));
    }
    // Some locales separate the day period or the date's parts with narrow or no-break spaces;
    // the log holds plain blanks, so that the lines read and search alike everywhere.
    for (QChar &c : text) {
        if (c == QChar(0x00A0) || c == QChar(0x202F) || c == QChar(0x2007))
            c = u' ';
    }
    return text;
}

QString sessionStartLine(const QString &peerNick, const QDateTime &when)
{
    return QStringLiteral("Session Started With ") + peerNick + QStringLiteral(" At: ") +
           logDateTime(when);
}

QString sessionEndLine(const QDateTime &when)
{
    return QStringLiteral("Session Ended At: ") + logDateTime(when);
}

QString chatSentLine(const QString &ownNick, const QString &text)
{
    return shownText(ownNick) + u'>' + shownText(text);
}

QString chatReceivedLine(const QString &peerNick, const QString &text)
{
    return shownText(peerNick) + u'>' + shownText(text);
}

bool appendWhole(int fd, QByteArrayView bytes, const WriteFunction &writeFn)
{
    // One write normally takes the whole line, so that a second game appending to the same
    // file cannot come between its parts. A signal before anything was written leaves nothing
    // to undo: the write is simply made again.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = writeFn(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    if (done == bytes.size())
        return true;
    if (done == 0)
        return false;
    // Part of the line went out and the rest cannot follow (a full disk, a size limit). A
    // fragment without its line end would glue the next line to it, so it is cut off again,
    // but only while the file still ends with it: then nothing written after it can be lost.
    // (A full disk refuses another game's line as well, so none can slip in meanwhile.)
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (end >= done && ::fstat(fd, &st) == 0 && st.st_size == end) {
        while (::ftruncate(fd, end - off_t(done)) != 0 && errno == EINTR) {
        }
    }
    return false;
}

SessionLog::SessionLog(QString path, Clock clock)
    : m_path(std::move(path)), m_clock(std::move(clock))
{
}

void SessionLog::AppendLogLine(const QString &line) const
{
    // UTF-8 whatever the locale says, so that one log reads the same under every locale.
    QByteArray bytes = line.toUtf8();
    bytes.append("\r\n", 2);
    const QByteArray path = QFile::encodeName(m_path);
    int fd;
    // The log holds the chats: a new one is ours alone. An existing one keeps its mode.
    do {
        fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return; // lost without a word: no caller stops for the log
    appendWhole(fd, bytes, &::write);
    ::close(fd);
}

void SessionLog::appendSessionStart(const QString &peerNick) const
{
    AppendLogLine(sessionStartLine(peerNick, m_clock()));
}

void SessionLog::appendSessionEnd() const
{
    AppendLogLine(sessionEndLine(m_clock()));
}

} // namespace chat
