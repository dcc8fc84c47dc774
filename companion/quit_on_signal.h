#pragma once

#include <QString>

#include <optional>

class IrcClient;
namespace options {
struct Parsed;
}
namespace platform {
class QuitSignals;
}

// The event loop of a program built on IrcClient (gridwick-irc, gridwick-bot): starts the
// client and runs until it has quit. The first SIGINT, SIGTERM or SIGHUP sends what is still
// queued and then QUIT (IrcClient::quit); a second one quits at once, status 1. Each is
// reported on stderr. Returns main()'s status.
int runUntilQuit(platform::QuitSignals &quitSignals, IrcClient &client, const QString &quitMessage);

// What such a program does before it connects: --help and --version printed (status 0), a
// usage error reported (status 2), warnings reported, and the quit signals checked (status
// 1 when they cannot be watched). Nothing when the program is to run.
std::optional<int> answerBeforeRun(const options::Parsed &parsed, const QString &helpText,
                                   const QString &versionText,
                                   const platform::QuitSignals &quitSignals);
