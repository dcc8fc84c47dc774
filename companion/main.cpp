// gridwick-irc: the game's IRC client. See docs/irc-companion.md.

#include "companion/game_bridge.h"
#include "companion/net/irc_client.h"
#include "companion/net/status_line.h"
#include "companion/notify/connection_notices.h"
#include "companion/notify/desktop_notifier.h"
#include "companion/options.h"
#include "companion/quit_on_signal.h"
#include "link/quit_signals.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

// The bus is claimed before any IRC connection is tried, so a failed listen() ends the program
// with 1 and nothing has reached the server. An early answer from the options ends it with that
// answer's status.
int main(int argc, char *argv[])
{
    // Before any thread exists: the quit signals are blocked in every thread and read in
    // the event loop.
    platform::QuitSignals quitSignals;
    // Writing to a socket whose other end has closed would otherwise kill the process; ignored,
    // the signal gives way to an ordinary write error.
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

    // Connection trouble, said on stderr and, unless --no-notify, on the desktop.
    notify::ConnectionNotices notices(
        QStringLiteral("%1:%2").arg(parsed.irc.host).arg(parsed.irc.port));
    notify::DesktopNotifier desktop(options::processEnv);
    // Takes the optional as it comes from notices: an empty one means there is nothing to tell, so
    // repeated events can stay silent.
    auto tell = [&](const std::optional<notify::Notice> &notice) {
        if (!notice)
            return;
        statusLine(QStringLiteral("notice: %1: %2").arg(notice->summary, notice->body));
        if (parsed.notify)
            desktop.send(*notice);
    };
    // desktop is the context object of both connections. It is declared after client and notices
    // and so destroyed before them, which cuts the connections while everything the lambdas hold
    // by reference still exists.
    QObject::connect(&client, &IrcClient::attemptFailed, &desktop,
                     [&](const QString &reason) { tell(notices.attemptFailed(reason)); });
    QObject::connect(&client, &IrcClient::registered, &desktop,
                     [&](const QString &nick) { tell(notices.registered(nick)); });

    return runUntilQuit(quitSignals, client, QStringLiteral("gridwick-irc quits"));
}
