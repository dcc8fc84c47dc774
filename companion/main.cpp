// gridwick-irc: the game's IRC client. See docs/irc-companion.md.

#include "companion/game_bridge.h"
#include "companion/net/irc_client.h"
#include "companion/options.h"
#include "companion/quit_on_signal.h"
#include "companion/net/status_line.h"
#include "platform/quit_signals.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    // Before any thread exists: the quit signals are blocked in every thread and read in
    // the event loop.
    platform::QuitSignals quitSignals;
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gridwick-irc"));

    const options::Parsed parsed = options::parse(app.arguments().mid(1));
    if (const std::optional<int> status =
            answerBeforeRun(parsed, options::helpText(), options::versionText(), quitSignals))
        return *status;

    IrcClient client(parsed.irc);
    GameBridge bridge(&client, parsed.service);
    QString error;
    if (!bridge.listen(&error)) {
        statusLine(QStringLiteral("cannot serve %1|command: %2").arg(parsed.service, error));
        return 1;
    }
    statusLine(QStringLiteral("serving %1|command").arg(parsed.service));

    return runUntilQuit(quitSignals, client, QStringLiteral("gridwick-irc quits"));
}
