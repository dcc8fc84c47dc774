#pragma once

#include "link/message_words.h"

#include <QString>

#include <optional>

// CTCP requests inside PRIVMSG text: "\x01WORD REST\x01".
//
// No quoting: text holding \x01, CR, LF or NUL is refused and nothing is sent. A quoting
// would only work with a peer that undoes it, the game's own words, keys and data never
// need those characters, and a refusal cannot be misread on the other side.
namespace ctcp {

inline constexpr char16_t kDelim = 0x01;

// The two words of the game's message pairs, the one key whose data may be split, and the
// key of the moves, which go ahead of chat.
using words::kDataWord;
using words::kKeyWord;
inline constexpr QLatin1String kChatKey = words::keyName(words::Key::MESSAGE);
inline constexpr QLatin1String kGameKey = words::keyName(words::Key::GAME);

struct Request
{
    QString word; // the command word, as sent
    QString rest; // everything after the first blank, verbatim; empty when there is none

    friend bool operator==(const Request &, const Request &) = default;
};

// The CTCP request in a PRIVMSG's text, or nothing when the text is not one. A missing
// closing \x01 is tolerated.
std::optional<Request> parse(const QString &text);

// "\x01WORD REST\x01", or "\x01WORD\x01" when rest is absent (an empty rest keeps its blank:
// "\x01GRD \x01"). Nothing when word or rest holds \x01, CR, LF or NUL: those are refused,
// never sent raw.
std::optional<QString> encode(const QString &word, const std::optional<QString> &rest);

} // namespace ctcp
