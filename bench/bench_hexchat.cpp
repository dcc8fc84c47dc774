// The pair relayed by the HexChat plugin (companion/hexchat/gridwick.py) against gridwick-irc's:
// with HexChat's net_throttle on (its default; each sample after a pause that clears what the
// plugin counts HexChat as owing) and off, set in the benchmark's own HexChat profile only. The
// plugin serves the game's command topic from a thread and acts on each line from a 20 ms
// timer: the acknowledgement ratio shows what the thread saves the game, the relay ratio what
// the timer adds. gridwick-irc unpaced, server penalties off. Runs HexChat as an ordinary user
// (as root, it starts itself again through setpriv).
//
//   bench_hexchat [SAMPLES]      (default 100 with net_throttle off; 6 with it on)

#include "client_relay.h"
#include "hexchat_side.h"
#include "support/irc_server_fixture.h"
#include "support/test_main.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

using testsupport::HexchatSide;
using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;

namespace {

int fail(const QString &why)
{
    std::fprintf(stderr, "bench_hexchat: %s\n", why.toUtf8().constData());
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    testsupport::runAsOrdinaryUser(argc, argv);
    testsupport::enterPrivateRuntimeDir();
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    for (const QString &why :
         {IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd), HexchatSide::missing()}) {
        if (!why.isEmpty())
            return fail(why);
    }
    IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
    QString error;
    if (!server.start(&error))
        return fail(error);

    IrcPlayer alice(QStringLiteral("alice")); // the baseline sender
    IrcPlayer bob(QStringLiteral("bob"));     // the receiver of both
    HexchatSide::Options options;
    options.nick = QStringLiteral("carol");
    options.netThrottle = true; // HexChat's default
    HexchatSide carol(options);
    if (!alice.start(server.address(), testsupport::fastPacing(), &error) ||
        !bob.start(server.address(), testsupport::fastPacing(), &error) ||
        !carol.start(server.port(), &error))
        return fail(error);
    if (!clientrelay::waitFor([&] { return alice.registered() && bob.registered(); }, 30000) ||
        !clientrelay::waitFor([&] { return !carol.game.nickMessages().isEmpty(); }, 30000) ||
        !clientrelay::waitFor([&] { return alice.game.commandTopicUp(); }, 30000))
        return fail(QStringLiteral("the three sides did not come up"));
    if (!bob.game.waitForDelivered(1, 20000))
        return fail(QStringLiteral("bob's game never heard from gridwick-irc"));

    auto throttle = [&](bool on) {
        return [&carol, on] {
            return carol.command(QStringLiteral("/set net_throttle %1").arg(on ? 1 : 0)) &&
                   clientrelay::waitFor(
                       [&] {
                           return carol.statusText().contains(
                               on ? QStringLiteral("pacing: HexChat's net_throttle")
                                  : QStringLiteral("pacing: none"));
                       },
                       30000);
        };
    };
    return clientrelay::run(
        "bench_hexchat", QStringLiteral("HexChat"), carol.game, alice, bob,
        {{QStringLiteral("net_throttle on (the default)"), throttle(true), 6, 1, 8500},
         {QStringLiteral("net_throttle off"), throttle(false), samples, 10, 0}});
}
