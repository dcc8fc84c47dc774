#include "chat/log_reader.h"

#include "chat/chat_lines.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chat {

namespace {

// Writes the lines' text at out and returns its end; out has room for wholeLines.size() + 1.
QChar *appendLines(QChar *out, QByteArrayView wholeLines)
{
    const char *p = wholeLines.data();
    const char *const end = p + wholeLines.size();
    while (p < end) {
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        const char *lineEnd = lf ? lf : end;
        const char *next = lf ? lf + 1 : end;
        if (lf && lineEnd > p && lineEnd[-1] == '\r')
            --lineEnd;
        const QByteArrayView line(p, lineEnd - p);
        *out++ = u'\n';
        if (line.isValidUtf8()) {
            out = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless)
                      .appendToBuffer(out, line);
        } else {
            for (const char c : line)
                *out++ = QLatin1Char(c);
        }
        p = next;
    }
    return out;
}

} // namespace

QString logLinesText(QByteArrayView wholeLines)
{
    if (wholeLines.isEmpty())
        return {};
    // One buffer for the whole piece: a line break takes the place of each line's end, and
    // neither decoding makes more characters than there are bytes.
    QString text(wholeLines.size() + 1, Qt::Uninitialized);
    if (wholeLines.isValidUtf8()) {
        // The usual case, a log of ours: decode it in one go and turn CR LF into LF in place.
        QChar *const begin = text.data();
        begin[0] = u'\n';
        QChar *const decodedEnd =
            QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless)
                .appendToBuffer(begin + 1, wholeLines);
        QChar *out = begin + 1;
        for (const QChar *in = begin + 1; in < decodedEnd; ++in) {
            if (*in == u'\r' && in + 1 < decodedEnd && in[1] == u'\n')
                continue;
            *out++ = *in;
        }
        // The last line's own break is not shown: the next line brings its own.
        if (wholeLines.back() == '\n')
            --out;
        text.truncate(out - begin);
        // Lines of older logs may hold what the chat now spells out when it writes a line.
        return shownLines(text);
    }
    QChar *const end = appendLines(text.data(), wholeLines);
    text.truncate(end - text.data());
    return shownLines(text);
}

LogFileReader::LogFileReader(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    do {
        m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    struct stat st;
    if (m_fd >= 0 && (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd >= 0)
        m_size = st.st_size;
    if (m_size == 0)
        finish();
}

LogFileReader::~LogFileReader()
{
    finish();
}

void LogFileReader::finish()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

QString LogFileReader::next(qsizetype maxBytes)
{
    const qsizetype kept = m_pending.size();
    if (m_fd >= 0) {
        const qsizetype want =
            qsizetype(qMin<qint64>(qMax<qsizetype>(maxBytes, 1), m_size - m_read));
        m_pending.resize(kept + want);
        qsizetype got = 0;
        while (got < want) {
            const ssize_t n = ::read(m_fd, m_pending.data() + kept + got, size_t(want - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        m_pending.truncate(kept + got);
        m_read += got;
        // A file cut short while it is read ends where it ends.
        if (got < want || m_read >= m_size)
            finish();
    }
    if (m_fd < 0) {
        const QString text = logLinesText(m_pending);
        m_pending.clear();
        return text;
    }
    // Only the bytes just read can hold a new line end: a very long line is not searched
    // again with every piece.
    const qsizetype fresh = QByteArrayView(m_pending).sliced(kept).lastIndexOf('\n');
    if (fresh < 0)
        return {};
    const qsizetype lastBreak = kept + fresh;
    const QString text = logLinesText(QByteArrayView(m_pending).first(lastBreak + 1));
    m_pending.remove(0, lastBreak + 1);
    return text;
}

} // namespace chat
