/*
 * Reply codes as the text that stands in a message's command field, so they compare with it
 * directly and keep their leading zeros: "001", not 1.
 */
#pragma once

#include <QLatin1String>

// The numerics the connection and its parts act on, under their names in the IRC documents.
namespace irc::numeric {
// Being inline, these can be included from several sources and still be one object each.
inline constexpr QLatin1String kRplWelcome("001");
inline constexpr QLatin1String kRplMyInfo("004");
inline constexpr QLatin1String kRplIsupport("005");
inline constexpr QLatin1String kRplIson("303");
inline constexpr QLatin1String kRplEndOfMotd("376");
inline constexpr QLatin1String kErrUnknownCommand("421");
// Sent in place of 376 by a server that has no MOTD, so whatever waits for the end of the MOTD has
// to accept both.
inline constexpr QLatin1String kErrNoMotd("422");
inline constexpr QLatin1String kErrErroneusNickname("432");
inline constexpr QLatin1String kErrNicknameInUse("433");
inline constexpr QLatin1String kErrNickCollision("436");
inline constexpr QLatin1String kErrNotRegistered("451");
inline constexpr QLatin1String kRplMonOnline("730");
inline constexpr QLatin1String kRplMonOffline("731");
inline constexpr QLatin1String kErrMonListFull("734");
inline constexpr QLatin1String kRplSaslSuccess("903");
inline constexpr QLatin1String kErrSaslFail("904");
inline constexpr QLatin1String kErrSaslTooLong("905");
inline constexpr QLatin1String kErrSaslAborted("906");
inline constexpr QLatin1String kErrSaslAlready("907");
} // namespace irc::numeric
