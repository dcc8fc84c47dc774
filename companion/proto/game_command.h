#pragma once

#include <QString>

#include <optional>
#include <variant>

// The command lines the game pokes into our command topic, one line per poke:
//
//   "/ctcp " NICK " " WORD [" " REST]   one CTCP request to NICK; split on single blanks, so
//                                       REST is everything after the blank behind WORD,
//                                       verbatim (blanks kept, possibly empty: "GRD " has an
//                                       empty REST, "GRD" none at all)
//   "/grwNICK"                          answer the game with our own nick
//   "/%grwdoor = " VALUE                the door: "closed" when the game has gone; "open",
//                                       empty or a peer's nick otherwise
//
// Anything else is Unknown. Nothing here sends or decides; the caller acts on the result.
namespace gamecmd {

// Long enough for every network's NICKLEN we know of, short enough to bound a line.
inline constexpr qsizetype kMaxNickLength = 64;

struct Ctcp
{
    QString nick;
    QString word;
    std::optional<QString> rest; // nothing when no blank follows WORD

    friend bool operator==(const Ctcp &, const Ctcp &) = default;
};

struct NickQuery
{
    friend bool operator==(const NickQuery &, const NickQuery &) = default;
};

struct SetDoor
{
    QString value; // verbatim; only "closed" closes
    bool closed() const { return value == QLatin1String("closed"); }

    friend bool operator==(const SetDoor &, const SetDoor &) = default;
};

// A line of a known form that must not be acted on: CR, LF or NUL anywhere, an empty or
// invalid nick, an empty CTCP word, \x01 in the word or the rest.
struct Refused
{
    QString reason; // one line for stderr
    // For a "/ctcp NICK WORD ..." line with a valid NICK: the pair the refusal takes with it.
    // Empty otherwise.
    QString target;
    QString word;

    friend bool operator==(const Refused &, const Refused &) = default;
};

struct Unknown
{
    friend bool operator==(const Unknown &, const Unknown &) = default;
};

using Command = std::variant<Unknown, Refused, Ctcp, NickQuery, SetDoor>;

Command parse(const QString &line);

// IRC nick rules: 1..kMaxNickLength characters; ASCII letters, digits, '-' and []\`_^{|};
// not starting with a digit or '-'. So no blanks, ',', '*', '!', '@', and no leading '#',
// '&' or ':' (a channel or a prefix can never pass for a nick).
bool isValidNick(const QString &nick);

} // namespace gamecmd
