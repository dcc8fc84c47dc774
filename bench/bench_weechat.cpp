// The relay time of one CTCP pair sent by the WeeChat script against one sent by gridwick-irc,
// both to the same gridwick-irc through the same ngircd in the same run: from the game's key
// line to the DATAn poke at the receiving stand-in game, and a command line's acknowledgement.
// WeeChat's anti-flood is measured at its default (2 s between lines of its high-priority
// queue; each sample after a pause that empties WeeChat's queue and outlasts the gap) and at 0,
// set in the benchmark's own WeeChat profile only; gridwick-irc unpaced. Server penalties off.
// WeeChat counts that gap in whole seconds, so at its default a pair takes between one and two
// and a half seconds.
//
//   bench_weechat [SAMPLES]      (default 100 at anti-flood 0; 6 at the default)

#include "client_relay.h"
#include "weechat_side.h"

#include <QCoreApplication>

#include <cstdlib>

using testsupport::WeechatSide;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    WeechatSide::Options options;
    options.nick = QStringLiteral("carol");
    options.antiFloodSeconds = 2; // WeeChat's default
    WeechatSide carol(options);
    auto antiFlood = [&](int seconds) {
        return [&carol, seconds] {
            if (!carol.run(
                    QStringLiteral("/set irc.server_default.anti_flood_prio_high %1").arg(seconds)))
                return false;
            clientrelay::idle(500);
            return true;
        };
    };
    return clientrelay::bench(
        "bench_weechat", QStringLiteral("WeeChat"), carol, WeechatSide::missing(),
        {{QStringLiteral("anti-flood default (2 s)"), antiFlood(2), 6, 1, 2500},
         {QStringLiteral("anti-flood 0"), antiFlood(0), samples, 10, 0}});
}
