// IRC lines (RFC 1459/2812 framing with IRCv3 message tags):
//
//   ["@" TAGS " "] [":" SOURCE " "] COMMAND {" " MIDDLE} [" :" TRAILING] CR LF
//
// TAGS is KEY["=" VALUE] joined by ";", the value escaped as "\:" ";", "\s" " ", "\\" "\",
// "\r" CR, "\n" LF (any other escaped character stands for itself, a lone "\" at the end is
// dropped). A MIDDLE is non-empty and holds no blank and no leading ":"; TRAILING may hold
// anything but CR, LF and NUL, and may be empty. The 512 bytes counts everything but the
// tags, CR LF included. We read leniently (bare LF, runs of blanks) and write strictly.
//
// Each part (every tag key and value, the source, the command, every parameter) is decoded on
// its own: as UTF-8 when it is valid UTF-8, else as Latin-1. The bytes that split a line
// (blank, ':', '@', ';', '=') are ASCII, so splitting the bytes first cannot cut a character,
// and one sender's odd byte cannot turn another part's valid UTF-8 into mojibake.
#include "companion/proto/irc_message.h"

#include "link/printable.h"

#include <QStringDecoder>

#include <algorithm>
#include <utility>

namespace irc {

namespace {

QString decode(QByteArrayView bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    // Not UTF-8: older clients send their legacy code page; Latin-1 maps every byte to
    // something, so no byte of the line is lost.
    return QString::fromLatin1(bytes.data(), bytes.size());
}

QByteArray unescapeTagValue(QByteArrayView value)
{
    QByteArray out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\') {
            out.append(c);
            continue;
        }
        if (++i == value.size())
            break; // a lone backslash at the end is dropped
        switch (value[i]) {
        case ':':
            out.append(';');
            break;
        case 's':
            out.append(' ');
            break;
        case 'r':
            out.append('\r');
            break;
        case 'n':
            out.append('\n');
            break;
        default:
            out.append(value[i]); // "\\" and any other escaped byte stand for themselves
            break;
        }
    }
    return out;
}

bool validCommand(QByteArrayView command)
{
    if (command.isEmpty())
        return false;
    bool letters = true;
    bool digits = true;
    for (const char u : command) {
        letters = letters && ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'));
        digits = digits && u >= '0' && u <= '9';
    }
    return letters || (digits && command.size() == 3);
}

bool holdsLineBreakOrNul(QStringView text)
{
    for (const QChar c : text) {
        if (c == u'\r' || c == u'\n' || c == QChar(0))
            return true;
    }
    return false;
}

// Skips the run of blanks at pos; true when something follows.
bool skipBlanks(QByteArrayView text, qsizetype &pos)
{
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    return pos < text.size();
}

QByteArrayView takeWord(QByteArrayView text, qsizetype &pos)
{
    const qsizetype start = pos;
    while (pos < text.size() && text[pos] != ' ')
        ++pos;
    return text.sliced(start, pos - start);
}

} // namespace

QString Message::nick() const
{
    qsizetype end = source.indexOf(u'!');
    if (end < 0)
        end = source.indexOf(u'@');
    return end < 0 ? source : source.left(end);
}

std::optional<Message> parseLine(QByteArrayView line)
{
    while (!line.isEmpty() && (line.back() == '\n' || line.back() == '\r'))
        line.chop(1);
    // A NUL or a CR inside a line cannot come from a sound server: no guess at what the
    // line meant is safer than none.
    if (line.isEmpty() || line.contains('\0') || line.contains('\r') || line.contains('\n'))
        return std::nullopt;

    const QByteArrayView view = line;
    Message message;
    qsizetype pos = 0;
    if (!skipBlanks(view, pos))
        return std::nullopt;

    if (view[pos] == '@') {
        ++pos;
        const QByteArrayView tags = takeWord(view, pos);
        qsizetype from = 0;
        while (from <= tags.size()) {
            qsizetype semi = tags.indexOf(';', from);
            if (semi < 0)
                semi = tags.size();
            const QByteArrayView tag = tags.sliced(from, semi - from);
            from = semi + 1;
            const qsizetype eq = tag.indexOf('=');
            const QByteArrayView keyBytes = eq < 0 ? tag : tag.first(eq);
            if (keyBytes.isEmpty())
                continue;
            const QString key = decode(keyBytes);
            const QString value = eq < 0 ? QString() : decode(unescapeTagValue(tag.sliced(eq + 1)));
            // A key given twice: the last value counts.
            auto it = std::find_if(message.tags.begin(), message.tags.end(),
                                   [&](const auto &t) { return t.first == key; });
            if (it != message.tags.end())
                it->second = value;
            else
                message.tags.append({key, value});
        }
        if (!skipBlanks(view, pos))
            return std::nullopt;
    }

    if (view[pos] == ':') {
        ++pos;
        message.source = decode(takeWord(view, pos));
        if (!skipBlanks(view, pos))
            return std::nullopt;
    }

    const QByteArrayView command = takeWord(view, pos);
    if (!validCommand(command))
        return std::nullopt;
    message.command = QString::fromLatin1(command.data(), command.size()).toUpper();

    while (skipBlanks(view, pos)) {
        if (view[pos] == ':') {
            message.params.append(decode(view.sliced(pos + 1)));
            break;
        }
        message.params.append(decode(takeWord(view, pos)));
    }
    return message;
}

std::optional<QByteArray> formatLine(const QString &command, const QStringList &params)
{
    QByteArray out = command.toUtf8();
    if (!validCommand(out))
        return std::nullopt;
    for (qsizetype i = 0; i < params.size(); ++i) {
        const QString &param = params[i];
        if (holdsLineBreakOrNul(param))
            return std::nullopt;
        const bool needsColon = param.isEmpty() || param.contains(u' ') || param.startsWith(u':');
        out.append(' ');
        if (needsColon) {
            if (i != params.size() - 1)
                return std::nullopt; // would end the parameters early or vanish
            out.append(':');
        }
        out.append(param.toUtf8());
    }
    out.append("\r\n");
    if (out.size() > kMaxLineBytes)
        return std::nullopt;
    return out;
}

void LineReader::feed(QByteArrayView bytes)
{
    if (m_skipping) {
        const qsizetype lf = bytes.indexOf('\n');
        if (lf < 0)
            return;
        m_skipping = false;
        bytes = bytes.sliced(lf + 1);
    }
    m_buffer.append(bytes.data(), bytes.size());
    // An unfinished line already past the bound will be discarded whatever follows: stop
    // keeping it, so a peer that never sends LF cannot grow the buffer. One more byte is
    // allowed for the CR before the LF.
    const qsizetype tail = m_buffer.size() - (m_buffer.lastIndexOf('\n') + 1);
    if (tail > m_max + 1) {
        m_buffer.chop(tail);
        m_skipping = true;
        drop(QStringLiteral("a line from the server longer than %1 bytes dropped").arg(m_max));
    }
}

std::optional<QByteArray> LineReader::next()
{
    for (;;) {
        const qsizetype lf = m_buffer.indexOf('\n');
        if (lf < 0)
            return std::nullopt;
        QByteArray line = m_buffer.left(lf);
        m_buffer.remove(0, lf + 1);
        if (line.size() > m_max + 1 || (line.size() == m_max + 1 && !line.endsWith('\r'))) {
            drop(QStringLiteral("a line from the server longer than %1 bytes dropped").arg(m_max));
            continue;
        }
        while (line.endsWith('\r'))
            line.chop(1);
        // A NUL or CR inside cannot come from a sound server, and no guess at what the line
        // meant is safer than none.
        const char *inside = line.contains('\0') ? "a NUL" : line.contains('\r') ? "a CR" : nullptr;
        if (inside) {
            drop(QStringLiteral("a line from the server holding %1 dropped: %2")
                     .arg(QLatin1String(inside), printable(QString::fromUtf8(line), 80)));
            continue;
        }
        return line;
    }
}

QStringList LineReader::takeDropped()
{
    return std::exchange(m_dropped, {});
}

void LineReader::drop(const QString &reason)
{
    ++m_discarded;
    m_dropped.append(reason);
}

QString foldNick(const QString &nick)
{
    QString out = nick.toLower();
    for (QChar &c : out) {
        switch (c.unicode()) {
        case '[':
            c = QLatin1Char('{');
            break;
        case ']':
            c = QLatin1Char('}');
            break;
        case '\\':
            c = QLatin1Char('|');
            break;
        case '~':
            c = QLatin1Char('^');
            break;
        default:
            break;
        }
    }
    return out;
}

QString maskedLine(const QByteArray &line)
{
    QByteArray shown = line;
    while (shown.endsWith('\n') || shown.endsWith('\r'))
        shown.chop(1);
    qsizetype start = 0;
    if (shown.startsWith(':')) {
        const qsizetype blank = shown.indexOf(' ');
        start = blank < 0 ? shown.size() : blank + 1;
    }
    const QByteArray upper = shown.mid(start).toUpper();
    if (upper.startsWith("PASS ")) {
        shown = shown.left(start) + "PASS ****";
    } else if (upper.startsWith("AUTHENTICATE ")) {
        static const QByteArray kShown[] = {"AUTHENTICATE PLAIN", "AUTHENTICATE SCRAM-SHA-256",
                                            "AUTHENTICATE EXTERNAL", "AUTHENTICATE +",
                                            "AUTHENTICATE *"};
        if (std::find(std::begin(kShown), std::end(kShown), upper) == std::end(kShown))
            shown = shown.left(start) + "AUTHENTICATE ****";
    }
    return printable(QString::fromUtf8(shown), 1024);
}

} // namespace irc
