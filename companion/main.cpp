// gridwick-irc: the game's IRC client. See docs/irc-companion.md.

#include "companion/game_bridge.h"
#include "companion/irc_client.h"
#include "companion/options.h"
#include "companion/quit_on_signal.h"
#include "companion/status_line.h"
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

    if (!quitSignals.isValid()) {
        statusLine(QStringLiteral("cannot watch for SIGINT/SIGTERM/SIGHUP: ") +
                   quitSignals.error());
        return 1;
    }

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
