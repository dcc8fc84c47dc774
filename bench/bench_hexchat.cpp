// The pair relayed by the HexChat plugin against gridwick-irc's: with HexChat's net_throttle on
// (its default; each sample after a pause that clears what the plugin counts HexChat as owing)
// and off, set in the benchmark's own HexChat profile only. The plugin serves the game's command
// topic from a thread and acts on each line from a 20 ms timer: the acknowledgement ratio shows
// what the thread saves the game, the relay ratio what the timer adds. gridwick-irc unpaced,
// server penalties off. Runs HexChat as an ordinary user (as root, it starts itself again
// through setpriv).
//
//   bench_hexchat [SAMPLES]      (default 100 with net_throttle off; 6 with it on)

#include "client_relay.h"
#include "hexchat_side.h"
#include "support/test_main.h"

#include <QCoreApplication>

#include <cstdlib>

using testsupport::HexchatSide;

int main(int argc, char *argv[])
{
    testsupport::runAsOrdinaryUser(argc, argv);
    testsupport::enterPrivateRuntimeDir();
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    HexchatSide::Options options;
    options.nick = QStringLiteral("carol");
    options.netThrottle = true; // HexChat's default
    HexchatSide carol(options);
    auto throttle = [&](bool on) {
        return [&carol, on] {
            return carol.command(QStringLiteral("/set net_throttle %1").arg(on ? 1 : 0)) &&
                   testsupport::waitFor(
                       [&] {
                           return carol.statusText().contains(
                               on ? QStringLiteral("pacing: HexChat's net_throttle")
                                  : QStringLiteral("pacing: none"));
                       },
                       30000);
        };
    };
    return clientrelay::bench(
        "bench_hexchat", QStringLiteral("HexChat"), carol, HexchatSide::missing(),
        {{QStringLiteral("net_throttle on (the default)"), throttle(true), 6, 1, 8500},
         {QStringLiteral("net_throttle off"), throttle(false), samples, 10, 0}});
}
