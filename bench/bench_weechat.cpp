// The relay time of one CTCP pair sent by the WeeChat script (companion/weechat/gridwick.py)
// against one sent by gridwick-irc, both to the same gridwick-irc through the same ngircd in
// the same run: from the game's key line to the DATAn poke at the receiving stand-in game.
// WeeChat's anti-flood is measured at its default (2 s between lines of its high-priority
// queue) and at 0; gridwick-irc unpaced. Server penalties off. WeeChat counts that gap in
// whole seconds, so at its default a pair takes between one and two and a half seconds.
//
//   bench_weechat [SAMPLES]      (default 100 at anti-flood 0; 6 at the default)

#include "bench_stats.h"
#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "weechat_side.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>

using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;
using testsupport::WeechatSide;

namespace {

int fail(const QString &why)
{
    std::fprintf(stderr, "bench_weechat: %s\n", why.toUtf8().constData());
    return 1;
}

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    const auto deadline = benchstats::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (benchstats::Clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

void idle(int ms)
{
    const auto until = benchstats::Clock::now() + std::chrono::milliseconds(ms);
    while (benchstats::Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void print(const char *what, const benchstats::Summary &s)
{
    std::printf("%s: median %.1f us, p99 %.1f us, %zu samples\n", what, s.medianUs, s.p99Us,
                s.samples);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    const int floodSamples = 6;
    for (const QString &why :
         {IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd), WeechatSide::missing()}) {
        if (!why.isEmpty())
            return fail(why);
    }
    IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
    QString error;
    if (!server.start(&error))
        return fail(error);

    IrcPlayer alice(QStringLiteral("alice")); // the baseline sender
    IrcPlayer bob(QStringLiteral("bob"));     // the receiver of both
    WeechatSide::Options options;
    options.nick = QStringLiteral("carol");
    options.antiFloodSeconds = 2; // WeeChat's default
    WeechatSide carol(options);
    if (!alice.start(server.address(), testsupport::fastPacing(), &error) ||
        !bob.start(server.address(), testsupport::fastPacing(), &error) ||
        !carol.start(server.port(), &error))
        return fail(error);
    if (!waitFor([&] { return alice.registered() && bob.registered(); }, 20000) ||
        !waitFor([&] { return !carol.game.nickMessages().isEmpty(); }, 20000) ||
        !waitFor([&] { return alice.game.commandTopicUp(); }, 20000))
        return fail(QStringLiteral("the three sides did not come up"));
    if (!bob.game.waitForDelivered(1, 20000))
        return fail(QStringLiteral("bob's game never heard from gridwick-irc"));

    qsizetype delivered = bob.game.delivered().size();
    auto sample = [&](testsupport::StandinGame &game, const QString &data,
                      std::int64_t *ns) -> bool {
        const auto start = benchstats::Clock::now();
        if (!game.sendCommand(QStringLiteral("/ctcp bob GRK MESSAGE")) ||
            !game.sendCommand(QStringLiteral("/ctcp bob GRD ") + data))
            return false;
        if (!bob.game.waitForDelivered(++delivered, 20000))
            return false;
        *ns = benchstats::nanosecondsSince(start);
        return bob.game.delivered().last().data == data;
    };

    struct Phase
    {
        const char *name;
        int antiFlood;
        int rounds;
        int idleMs; // WeeChat's queue empty and its last line older than the anti-flood gap
    };
    const Phase phases[] = {{"default (2 s)", 2, floodSamples, 2500}, {"0", 0, samples, 0}};
    for (const Phase &phase : phases) {
        if (!carol.command(QStringLiteral("/set irc.server_default.anti_flood_prio_high %1")
                               .arg(phase.antiFlood)))
            return fail(QStringLiteral("cannot set WeeChat's anti-flood"));
        idle(500);
        std::vector<std::int64_t> script, baseline;
        // Interleaved, so that both see the same machine load; the first rounds warm up.
        const int warmup = phase.antiFlood ? 1 : 10;
        for (int i = -warmup; i < phase.rounds; ++i) {
            std::int64_t a = 0, w = 0;
            if (!sample(alice.game, QStringLiteral("irc %1").arg(i), &a))
                return fail(QStringLiteral("a gridwick-irc pair did not arrive"));
            if (phase.idleMs)
                idle(phase.idleMs);
            if (!sample(carol.game, QStringLiteral("weechat %1").arg(i), &w))
                return fail(QStringLiteral("a WeeChat pair did not arrive"));
            if (i >= 0) {
                baseline.push_back(a);
                script.push_back(w);
            }
        }
        const benchstats::Summary s = benchstats::summarize(script);
        const benchstats::Summary b = benchstats::summarize(baseline);
        std::printf("WeeChat anti-flood %s:\n", phase.name);
        print("  WeeChat script -> ngircd -> gridwick-irc", s);
        print("  gridwick-irc   -> ngircd -> gridwick-irc", b);
        std::printf("  script/gridwick-irc ratio: %.2f\n",
                    b.medianUs > 0 ? s.medianUs / b.medianUs : 0.0);
    }
    return 0;
}
