// gridwick-irc: the game's IRC client. See docs/irc-companion.md.

#include "companion/game_bridge.h"
#include "companion/irc_client.h"
#include "companion/options.h"
#include "companion/status_line.h"

#include <QCoreApplication>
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

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gridwick-irc"));

    const options::Parsed parsed = options::parse(app.arguments().mid(1));
    switch (parsed.action) {
    case options::Parsed::Action::Help:
        std::fputs(options::helpText().toUtf8().constData(), stdout);
        return 0;
    case options::Parsed::Action::Version:
        std::fputs(options::versionText().toUtf8().constData(), stdout);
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
    GameBridge bridge(&client, parsed.service);
    QString error;
    if (!bridge.listen(&error)) {
        statusLine(QStringLiteral("cannot serve %1|command: %2").arg(parsed.service, error));
        close(signalFd);
        return 1;
    }
    statusLine(QStringLiteral("serving %1|command").arg(parsed.service));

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
            client.quit(QStringLiteral("gridwick-irc quits"));
        }
    });
    QObject::connect(&client, &IrcClient::finished, &app, [] { QCoreApplication::exit(0); });

    client.start();
    const int code = QCoreApplication::exec();
    close(signalFd);
    return code;
}
