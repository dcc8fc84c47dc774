// gridwick-bot: an IRC Gridwick opponent. See docs/bot.md.

#include "bot/bot_options.h"
#include "bot/bot_runner.h"
#include "companion/irc_client.h"
#include "companion/status_line.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // SIGINT and SIGTERM are blocked in every thread (before any exists) and read from a
    // signalfd in the event loop, so that no work ever runs in a signal handler.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    statusProgram() = "gridwick-bot";
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gridwick-bot"));

    const botoptions::Parsed all = botoptions::parse(app.arguments().mid(1));
    const options::Parsed &parsed = all.irc;
    switch (parsed.action) {
    case options::Parsed::Action::Help:
        std::fputs(botoptions::helpText().toUtf8().constData(), stdout);
        return 0;
    case options::Parsed::Action::Version:
        std::fputs(botoptions::versionText().toUtf8().constData(), stdout);
        return 0;
    case options::Parsed::Action::Fail:
        statusLine(parsed.error);
        return 2;
    case options::Parsed::Action::Run:
        break;
    }
    for (const QString &warning : parsed.warnings)
        statusLine(QStringLiteral("warning: ") + warning);

    const int signalFd = signalfd(-1, &quitSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        statusLine(QStringLiteral("cannot watch for SIGINT/SIGTERM"));
        return 1;
    }

    IrcClient client(parsed.irc);
    bot::Brain::Config config = all.brain;
    config.seed = QRandomGenerator::system()->generate();
    BotRunner runner(client, config);
    statusLine(QStringLiteral("bot at level %1, at most %2 sessions")
                   .arg(bot::levelName(config.level))
                   .arg(config.maxSessions));

    bool quitting = false;
    QSocketNotifier notifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info;
        while (read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
            if (quitting) {
                // A second signal while saying goodbye: go now.
                statusLine(QStringLiteral("quit at once"));
                QCoreApplication::exit(1);
                return;
            }
            quitting = true;
            statusLine(QStringLiteral("quitting (%1)")
                           .arg(info.ssi_signo == SIGINT ? QStringLiteral("SIGINT")
                                                         : QStringLiteral("SIGTERM")));
            client.quit(QStringLiteral("gridwick-bot quits"));
        }
    });
    QObject::connect(&client, &IrcClient::finished, &app, [] { QCoreApplication::exit(0); });

    client.start();
    const int code = QCoreApplication::exec();
    close(signalFd);
    return code;
}
