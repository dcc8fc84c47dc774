// The pair relayed by the irssi script (companion/irssi/gridwick.pl) against gridwick-irc's:
// at irssi's default flood settings (5 lines at once, then one every 2.2 s; each sample after
// a pause that fills irssi's allowance again) and with cmd_queue_speed 0, set in the
// benchmark's own irssi profile only. gridwick-irc unpaced, server penalties off.
//
//   bench_irssi [SAMPLES]      (default 100 with the pacing off; 6 at the default)

#include "client_relay.h"
#include "irssi_side.h"
#include "support/test_main.h"

#include <QCoreApplication>

#include <cstdlib>

using testsupport::IrssiSide;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    IrssiSide::Options options;
    options.nick = QStringLiteral("carol");
    options.cmdQueueSpeedMs = 2200; // irssi's default
    IrssiSide carol(options);
    // irssi takes its flood settings when it connects.
    auto pacing = [&](const QString &speed, const QString &shown) {
        return [&carol, speed, shown] {
            const qsizetype nicks = carol.game.nickMessages().size();
            return carol.command(QStringLiteral("/set cmd_queue_speed ") + speed) &&
                   carol.command(QStringLiteral("/reconnect")) &&
                   testsupport::waitFor([&] { return carol.game.nickMessages().size() > nicks; },
                                        30000) &&
                   testsupport::waitFor([&] { return carol.statusText().contains(shown); }, 30000);
        };
    };
    return clientrelay::bench(
        "bench_irssi", QStringLiteral("irssi"), carol, IrssiSide::missing(),
        {{QStringLiteral("default (5 lines, then one every 2.2 s)"),
          pacing(QStringLiteral("2200msec"), QStringLiteral("then one every 2.2 s")), 6, 1, 4500},
         {QStringLiteral("off (cmd_queue_speed 0)"),
          pacing(QStringLiteral("0"), QStringLiteral("pacing: none")), samples, 10, 0}});
}
