/*
 * Decides a program's exit status, before and during its event loop. answerBeforeRun either gives
 * a status to return at once or nullopt, and then runUntilQuit starts the client and blocks in
 * exec(). From there a second signal or the client's finished signal ends the loop.
 */
#include "companion/quit_on_signal.h"

#include "companion/net/irc_client.h"
#include "companion/options.h"
#include "companion/net/status_line.h"
#include "link/quit_signals.h"

#include <QCoreApplication>

#include <cstdio>

int runUntilQuit(platform::QuitSignals &quitSignals, IrcClient &client, const QString &quitMessage)
{
    // The handler holds the client by reference, so the client must outlive any call of it; the
    // message is copied.
    quitSignals.watch(
        [&client, quitMessage](int signo) {
            statusLine(QStringLiteral("quitting (%1)").arg(platform::QuitSignals::name(signo)));
            client.quit(quitMessage);
        },
        [](int) {
            // A second signal while saying goodbye: go now.
            statusLine(QStringLiteral("quit at once"));
            QCoreApplication::exit(1);
        });
    // The first signal does not stop the loop itself: it runs on until finished arrives here.
    QObject::connect(&client, &IrcClient::finished, QCoreApplication::instance(),
                     [] { QCoreApplication::exit(0); });
    client.start();
    return QCoreApplication::exec();
}

std::optional<int> answerBeforeRun(const options::Parsed &parsed, const QString &helpText,
                                   const QString &versionText,
                                   const platform::QuitSignals &quitSignals)
{
    switch (parsed.action) {
    case options::Parsed::Action::Help:
        std::fputs(helpText.toUtf8().constData(), stdout);
        return 0;
    case options::Parsed::Action::Version:
        std::fputs(versionText.toUtf8().constData(), stdout);
        return 0;
    case options::Parsed::Action::Fail:
        statusLine(parsed.error);
        return 2;
    case options::Parsed::Action::Run:
        break;
    }
    // Only Run gets this far, and warnings come before the signal check so that they show even
    // when it fails.
    for (const QString &warning : parsed.warnings)
        statusLine(QStringLiteral("warning: ") + warning);
    if (!quitSignals.isValid()) {
        statusLine(QStringLiteral("cannot watch for SIGINT/SIGTERM/SIGHUP: ") +
                   quitSignals.error());
        return 1;
    }
    // Unlike the 0 for help, which also ends the program, nullopt means carry on.
    return std::nullopt;
}
