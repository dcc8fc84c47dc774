#pragma once

#include <QLatin1String>
#include <QString>

// The names the game and its IRC client must both use on the link: the game serves its four
// receive buffers under kGameService/kGameTopic as the items NICKn, KEYn and DATAn (n = 1 to
// kBuffers); the IRC client serves the command topic under a service the user names.
namespace gwlink::names {

inline constexpr QLatin1String kGameService("Grw32");
inline constexpr QLatin1String kGameTopic("BOARD");
inline constexpr QLatin1String kCommandTopic("command");

inline constexpr int kBuffers = 4;

inline constexpr QLatin1String kNickPrefix("NICK");
inline constexpr QLatin1String kKeyPrefix("KEY");
inline constexpr QLatin1String kDataPrefix("DATA");

// "NICK1", "KEY3", "DATA4" ...
inline QString bufferItem(QLatin1String prefix, int n)
{
    return prefix + QString::number(n);
}
inline QString nickItem(int n)
{
    return bufferItem(kNickPrefix, n);
}
inline QString keyItem(int n)
{
    return bufferItem(kKeyPrefix, n);
}
inline QString dataItem(int n)
{
    return bufferItem(kDataPrefix, n);
}

} // namespace gwlink::names
