#pragma once

#include <QLatin1String>
#include <QString>

#include <array>

// The words of the game's messages, as the games, their IRC clients and the bot all spell
// them. A message is two CTCP requests to the peer, "GRK KEY" and then "GRD DATA"; KEY is one
// of the keys below, and the data of a new game is "START".
namespace words {

// The CTCP words of a message's two lines.
inline constexpr QLatin1String kKeyWord("GRK");
inline constexpr QLatin1String kDataWord("GRD");

// The keys, in the order the game's dispatcher compares them.
enum class Key
{
    NICK,
    REQUESTS,
    ACCEPTS,
    DENIED,
    ENDS,
    MESSAGE,
    GAME
};
inline constexpr std::array<Key, 7> kDispatchOrder = {
    Key::NICK, Key::REQUESTS, Key::ACCEPTS, Key::DENIED, Key::ENDS, Key::MESSAGE, Key::GAME};

constexpr QLatin1String keyName(Key key)
{
    switch (key) {
    case Key::NICK:
        return QLatin1String("NICK");
    case Key::REQUESTS:
        return QLatin1String("REQUESTS");
    case Key::ACCEPTS:
        return QLatin1String("ACCEPTS");
    case Key::DENIED:
        return QLatin1String("DENIED");
    case Key::ENDS:
        return QLatin1String("ENDS");
    case Key::MESSAGE:
        return QLatin1String("MESSAGE");
    case Key::GAME:
        return QLatin1String("GAME");
    }
    return QLatin1String();
}
inline QString keyWord(Key key)
{
    return QString(keyName(key));
}

// The data of a new game.
inline const QString kStart = QStringLiteral("START");

} // namespace words
