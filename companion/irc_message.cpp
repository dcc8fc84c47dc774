// IRC lines (RFC 1459/2812 framing with IRCv3 message tags):
//
//   ["@" TAGS " "] [":" SOURCE " "] COMMAND {" " MIDDLE} [" :" TRAILING] CR LF
//
// TAGS is KEY["=" VALUE] joined by ";", the value escaped as "\:" ";", "\s" " ", "\\" "\",
// "\r" CR, "\n" LF (any other escaped character stands for itself, a lone "\" at the end is
// dropped). A MIDDLE is non-empty and holds no blank and no leading ":"; TRAILING may hold
// anything but CR, LF and NUL, and may be empty. The 512 bytes counts everything but the
// tags, CR LF included. We read leniently (bare LF, runs of blanks) and write strictly.
#include "companion/irc_message.h"

#include <QStringDecoder>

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

QString unescapeTagValue(QStringView value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != u'\\') {
            out.append(c);
            continue;
        }
        if (++i == value.size())
            break; // a lone backslash at the end is dropped
        switch (value[i].unicode()) {
        case u':':
            out.append(u';');
            break;
        case u's':
            out.append(u' ');
            break;
        case u'r':
            out.append(u'\r');
            break;
        case u'n':
            out.append(u'\n');
            break;
        default:
            out.append(value[i]); // "\\" and any other escaped character stand for themselves
            break;
        }
    }
    return out;
}

bool validCommand(QStringView command)
{
    if (command.isEmpty())
        return false;
    bool letters = true;
    bool digits = true;
    for (const QChar c : command) {
        const char16_t u = c.unicode();
        letters = letters && ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'));
        digits = digits && u >= u'0' && u <= u'9';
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
bool skipBlanks(QStringView text, qsizetype &pos)
{
    while (pos < text.size() && text[pos] == u' ')
        ++pos;
    return pos < text.size();
}

QStringView takeWord(QStringView text, qsizetype &pos)
{
    const qsizetype start = pos;
    while (pos < text.size() && text[pos] != u' ')
        ++pos;
    return text.mid(start, pos - start);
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

    const QString text = decode(line);
    const QStringView view(text);
    Message message;
    qsizetype pos = 0;
    if (!skipBlanks(view, pos))
        return std::nullopt;

    if (view[pos] == u'@') {
        ++pos;
        const QStringView tags = takeWord(view, pos);
        for (const QStringView tag : tags.split(u';')) {
            const qsizetype eq = tag.indexOf(u'=');
            const QStringView key = eq < 0 ? tag : tag.left(eq);
            if (key.isEmpty())
                continue;
            const QString value = eq < 0 ? QString() : unescapeTagValue(tag.mid(eq + 1));
            // A key given twice: the last value counts.
            auto it = std::find_if(message.tags.begin(), message.tags.end(),
                                   [&](const auto &t) { return t.first == key; });
            if (it != message.tags.end())
                it->second = value;
            else
                message.tags.append({key.toString(), value});
        }
        if (!skipBlanks(view, pos))
            return std::nullopt;
    }

    if (view[pos] == u':') {
        ++pos;
        message.source = takeWord(view, pos).toString();
        if (!skipBlanks(view, pos))
            return std::nullopt;
    }

    const QStringView command = takeWord(view, pos);
    if (!validCommand(command))
        return std::nullopt;
    message.command = command.toString().toUpper();

    while (skipBlanks(view, pos)) {
        if (view[pos] == u':') {
            message.params.append(view.mid(pos + 1).toString());
            break;
        }
        message.params.append(takeWord(view, pos).toString());
    }
    return message;
}

std::optional<QByteArray> formatLine(const QString &command, const QStringList &params)
{
    if (!validCommand(command))
        return std::nullopt;
    QByteArray out = command.toUtf8();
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
        ++m_discarded;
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
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > m_max) {
            ++m_discarded;
            continue;
        }
        return line;
    }
}

} // namespace irc
