// CTCP requests inside PRIVMSG text:
//
//   "\x01" WORD [" " REST] "\x01"
//
// WORD runs to the first blank; REST is everything after that blank, verbatim, up to the
// closing \x01 (or the end of the text when a client left the closing \x01 off). There is
// no quoting: text that holds \x01, CR, LF or NUL is refused, never sent. Quoting would need
// the peer to undo it, and the game's own data never holds those characters.
#include "companion/proto/ctcp.h"

namespace ctcp {

namespace {

bool holdsForbidden(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == kDelim || u == u'\r' || u == u'\n' || u == 0)
            return true;
    }
    return false;
}

} // namespace

std::optional<Request> parse(const QString &text)
{
    if (!text.startsWith(kDelim))
        return std::nullopt;
    QStringView body = QStringView(text).sliced(1);
    const qsizetype close = body.indexOf(kDelim);
    if (close >= 0)
        body.truncate(close); // anything after the closing \x01 is not part of the request
    const qsizetype blank = body.indexOf(u' ');
    Request request;
    request.word = (blank < 0 ? body : body.left(blank)).toString();
    if (request.word.isEmpty())
        return std::nullopt;
    if (blank >= 0)
        request.rest = body.sliced(blank + 1).toString();
    return request;
}

std::optional<QString> encode(const QString &word, const std::optional<QString> &rest)
{
    if (word.isEmpty() || word.contains(u' ') || holdsForbidden(word))
        return std::nullopt;
    if (rest && holdsForbidden(*rest))
        return std::nullopt;
    QString out;
    out.reserve(word.size() + (rest ? rest->size() + 1 : 0) + 2);
    out.append(kDelim).append(word);
    if (rest)
        out.append(u' ').append(*rest);
    out.append(kDelim);
    return out;
}

} // namespace ctcp
