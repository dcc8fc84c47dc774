// gridwick-bot: an IRC Gridwick opponent. See docs/bot.md.

#include "bot/bot_options.h"
#include "bot/bot_runner.h"
#include "companion/net/irc_client.h"
#include "companion/net/status_line.h"
#include "companion/quit_on_signal.h"
#include "link/quit_signals.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    // Before any thread exists: the quit signals are blocked in every thread and read in
    // the event loop.
    platform::QuitSignals quitSignals;
    // A write to a connection the other end has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    statusProgram() = "gridwick-bot";
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gridwick-bot"));

    const botoptions::Parsed all = botoptions::parse(app.arguments().mid(1));
    const options::Parsed &parsed = all.irc;
    // A status here is the whole run: it becomes the exit code before a client or runner exists.
    if (const std::optional<int> status =
            answerBeforeRun(parsed, botoptions::helpText(), botoptions::versionText(), quitSignals))
        return *status;

    IrcClient client(parsed.irc);
    bot::Brain::Config config = all.brain;
    // Replaces whatever seed all.brain holds, and does so before the runner gets config: with the
    // default 0 the strategy's random picks would follow the same sequence in every run.
    config.seed = QRandomGenerator::system()->generate();
    BotRunner runner(client, config);
    statusLine(QStringLiteral("bot at level %1, at most %2 sessions")
                   .arg(bot::levelName(config.level))
                   .arg(config.maxSessions));

    return runUntilQuit(quitSignals, client, QStringLiteral("gridwick-bot quits"));
}
