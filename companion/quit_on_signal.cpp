#include "companion/quit_on_signal.h"

#include "companion/irc_client.h"
#include "companion/status_line.h"
#include "platform/quit_signals.h"

#include <QCoreApplication>

int runUntilQuit(platform::QuitSignals &quitSignals, IrcClient &client, const QString &quitMessage)
{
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
    QObject::connect(&client, &IrcClient::finished, QCoreApplication::instance(),
                     [] { QCoreApplication::exit(0); });
    client.start();
    return QCoreApplication::exec();
}
