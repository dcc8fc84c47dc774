// The pair relayed by the irssi script (companion/irssi/gridwick.pl) against gridwick-irc's:
// at irssi's default flood settings (5 lines at once, then one every 2.2 s; each sample after
// a pause that fills irssi's allowance again) and with cmd_queue_speed 0, set in the
// benchmark's own irssi profile only. gridwick-irc unpaced, server penalties off.
//
//   bench_irssi [SAMPLES]      (default 100 with the pacing off; 6 at the default)

#include "client_relay.h"
#include "irssi_side.h"
#include "support/irc_server_fixture.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;
using testsupport::IrssiSide;

namespace {

int fail(const QString &why)
{
    std::fprintf(stderr, "bench_irssi: %s\n", why.toUtf8().constData());
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    for (const QString &why :
         {IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd), IrssiSide::missing()}) {
        if (!why.isEmpty())
            return fail(why);
    }
    IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
    QString error;
    if (!server.start(&error))
        return fail(error);

    IrcPlayer alice(QStringLiteral("alice")); // the baseline sender
    IrcPlayer bob(QStringLiteral("bob"));     // the receiver of both
    IrssiSide::Options options;
    options.nick = QStringLiteral("carol");
    options.cmdQueueSpeedMs = 2200; // irssi's default
    IrssiSide carol(options);
    if (!alice.start(server.address(), testsupport::fastPacing(), &error) ||
        !bob.start(server.address(), testsupport::fastPacing(), &error) ||
        !carol.start(server.port(), &error))
        return fail(error);
    if (!clientrelay::waitFor([&] { return alice.registered() && bob.registered(); }, 20000) ||
        !clientrelay::waitFor([&] { return !carol.game.nickMessages().isEmpty(); }, 20000) ||
        !clientrelay::waitFor([&] { return alice.game.commandTopicUp(); }, 20000))
        return fail(QStringLiteral("the three sides did not come up"));
    if (!bob.game.waitForDelivered(1, 20000))
        return fail(QStringLiteral("bob's game never heard from gridwick-irc"));

    // irssi takes its flood settings when it connects.
    auto pacing = [&](const QString &speed, const QString &shown) {
        return [&carol, speed, shown] {
            const qsizetype nicks = carol.game.nickMessages().size();
            return carol.command(QStringLiteral("/set cmd_queue_speed ") + speed) &&
                   carol.command(QStringLiteral("/reconnect")) &&
                   clientrelay::waitFor([&] { return carol.game.nickMessages().size() > nicks; },
                                        30000) &&
                   clientrelay::waitFor([&] { return carol.statusText().contains(shown); }, 30000);
        };
    };
    return clientrelay::run(
        "bench_irssi", QStringLiteral("irssi"), carol.game, alice, bob,
        {{QStringLiteral("default (5 lines, then one every 2.2 s)"),
          pacing(QStringLiteral("2200msec"), QStringLiteral("then one every 2.2 s")), 6, 1, 4500},
         {QStringLiteral("off (cmd_queue_speed 0)"),
          pacing(QStringLiteral("0"), QStringLiteral("pacing: none")), samples, 10, 0}});
}
