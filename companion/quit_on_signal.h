#pragma once

#include <QString>

class IrcClient;
namespace platform {
class QuitSignals;
}

// The event loop of a program built on IrcClient (gridwick-irc, gridwick-bot): starts the
// client and runs until it has quit. The first SIGINT, SIGTERM or SIGHUP sends what is still
// queued and then QUIT (IrcClient::quit); a second one quits at once, status 1. Each is
// reported on stderr. Returns main()'s status.
int runUntilQuit(platform::QuitSignals &quitSignals, IrcClient &client, const QString &quitMessage);
