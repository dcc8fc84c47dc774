// The game's command lines (one per poke into our command topic):
//
//   "/ctcp " NICK " " WORD [" " REST]
//   "/grwNICK"
//   "/%grwdoor = " VALUE            ("/%grwdoor =" counts as an empty VALUE)
//
// Fields are split on single blanks, exactly as the game joins them: "/ctcp  GRK GAME" has
// an empty NICK, and "GRD " an empty REST where "GRD" has none.
#include "companion/proto/game_command.h"

#include "link/printable.h"

#include <QStringList>

namespace gamecmd {

namespace {

// The blank belongs to this prefix, so a bare "/ctcp" ends up Unknown. The door prefix stops at
// '=' instead, so that a line with nothing behind it still matches.
const QLatin1String kCtcpPrefix("/ctcp ");
const QLatin1String kNickQuery("/grwNICK");
const QLatin1String kDoorPrefix("/%grwdoor =");

bool isSpecial(char16_t u)
{
    switch (u) {
    case u'[':
    case u']':
    case u'\\':
    case u'`':
    case u'_':
    case u'^':
    case u'{':
    case u'|':
    case u'}':
        return true;
    default:
        return false;
    }
}

Refused refusal(QString reason)
{
    return Refused{std::move(reason), {}, {}};
}

// Takes what follows "/ctcp " and checks it from left to right, so the first bad field decides the
// reason. Its refusals leave target and word empty; parse() has addressed() fill them in.
Command parseCtcp(QStringView args)
{
    const qsizetype nickEnd = args.indexOf(u' ');
    const QStringView nick = nickEnd < 0 ? args : args.left(nickEnd);
    if (nick.isEmpty())
        return refusal(QStringLiteral("no nick to send the CTCP to"));
    // Past this check the nick is short, plain ASCII, which is why the later messages show it
    // without printable().
    if (!isValidNick(nick.toString()))
        return refusal(QStringLiteral("not a valid nick: \"%1\"").arg(printable(nick.toString())));
    if (nickEnd < 0)
        return refusal(QStringLiteral("no CTCP word for %1").arg(nick));

    const QStringView tail = args.sliced(nickEnd + 1);
    const qsizetype wordEnd = tail.indexOf(u' ');
    const QStringView word = wordEnd < 0 ? tail : tail.left(wordEnd);
    if (word.isEmpty())
        return refusal(QStringLiteral("empty CTCP word for %1").arg(nick));
    if (word.contains(QChar(0x01)))
        return refusal(QStringLiteral("\\x01 in the CTCP word for %1").arg(nick));

    // No blank behind WORD leaves rest unset. For "GRD " wordEnd is 3 and sliced(4) is empty, so
    // rest is set but empty, and the two stay distinct.
    Ctcp ctcp{nick.toString(), word.toString(), std::nullopt};
    if (wordEnd >= 0) {
        const QStringView rest = tail.sliced(wordEnd + 1);
        // The two-argument arg() fills both places in one pass, so a "%2" inside the word is not
        // replaced by the nick.
        if (rest.contains(QChar(0x01)))
            return refusal(QStringLiteral("\\x01 in the %1 text for %2")
                               .arg(printable(word.toString()), nick));
        ctcp.rest = rest.toString();
    }
    return ctcp;
}

} // namespace

bool isValidNick(const QString &nick)
{
    if (nick.isEmpty() || nick.size() > kMaxNickLength)
        return false;
    for (qsizetype i = 0; i < nick.size(); ++i) {
        const char16_t u = nick[i].unicode();
        const bool letter = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
        const bool digitOrDash = (u >= u'0' && u <= u'9') || u == u'-';
        if (letter || isSpecial(u))
            continue;
        if (digitOrDash && i > 0)
            continue;
        return false;
    }
    return true;
}

namespace {

// Names the pair a refused "/ctcp NICK WORD ..." line belongs to, split on blanks as sent.
Command addressed(Refused refused, const QString &line)
{
    // split() keeps empty parts: "/ctcp  GRK GAME" gives "", "GRK", "GAME", and the empty first
    // part names no pair. The word is copied raw, so it can be empty or hold the very character
    // that caused the refusal.
    const QStringList words = line.mid(kCtcpPrefix.size()).split(u' ');
    if (words.size() >= 2 && isValidNick(words[0])) {
        refused.target = words[0];
        refused.word = words[1];
    }
    return refused;
}

} // namespace

Command parse(const QString &line)
{
    const bool ctcp = line.startsWith(kCtcpPrefix);
    // This runs before the form is looked at, so even an otherwise Unknown line is Refused when it
    // holds one of these.
    for (const QChar c : line) {
        const char *why = c == u'\r'      ? "CR in the command line"
                          : c == u'\n'    ? "LF in the command line"
                          : c == QChar(0) ? "NUL in the command line"
                                          : nullptr;
        if (!why)
            continue;
        Refused refused = refusal(QString::fromLatin1(why));
        return ctcp ? addressed(std::move(refused), line) : Command(std::move(refused));
    }
    if (ctcp) {
        Command command = parseCtcp(QStringView(line).sliced(kCtcpPrefix.size()));
        if (auto *refused = std::get_if<Refused>(&command))
            return addressed(std::move(*refused), line);
        return command;
    }
    if (line == kNickQuery)
        return NickQuery{};
    if (line.startsWith(kDoorPrefix)) {
        const QStringView value = QStringView(line).sliced(kDoorPrefix.size());
        if (value.isEmpty())
            return SetDoor{};
        // Just one blank is dropped: "/%grwdoor =  x" gives " x". Without that blank, as in
        // "/%grwdoor =closed", the line falls through to Unknown and the door stays unset.
        if (value.front() == u' ')
            return SetDoor{value.sliced(1).toString()};
    }
    return Unknown{};
}

} // namespace gamecmd
