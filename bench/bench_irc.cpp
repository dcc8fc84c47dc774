// The relay latency of one CTCP pair: through gridwick-irc on both sides (the game's two
// command lines in, the three buffer pokes out) against two bare IRC clients sending the same
// PRIVMSG pair, through the same ngircd in the same run. Pacing full and server penalties
// off, so that only the work of relaying is measured.
//
//   bench_irc [SAMPLES]      (default 200)

#include "bench_stats.h"
#include "support/irc_server_fixture.h"
#include "support/standin_game.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;
using testsupport::RawIrcClient;

namespace {

int fail(const QString &why)
{
    std::fprintf(stderr, "bench_irc: %s\n", why.toUtf8().constData());
    return 1;
}

// Waits for a stderr line of the companion, spinning the event loop so its pipe is read.
bool waitFor(IrcPlayer &player, const QString &text, int timeoutMs)
{
    const auto deadline = benchstats::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!player.irc.errText().contains(text)) {
        if (benchstats::Clock::now() > deadline)
            return false;
        // Nothing else of ours runs meanwhile; the state is re-read at the loop head.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    if (const QString why = IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd);
        !why.isEmpty())
        return fail(why);

    IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
    QString error;
    if (!server.start(&error))
        return fail(error);

    // Ours: a stand-in game beside each gridwick-irc, each pair in its own login scope.
    IrcPlayer alice(QStringLiteral("alice"));
    IrcPlayer bob(QStringLiteral("bob"));
    if (!alice.start(server.address(), testsupport::fastPacing(), &error) ||
        !bob.start(server.address(), testsupport::fastPacing(), &error))
        return fail(error);
    if (!waitFor(alice, QStringLiteral("registered as alice"), 20000) ||
        !waitFor(bob, QStringLiteral("registered as bob"), 20000))
        return fail(QStringLiteral("gridwick-irc did not register"));
    if (!bob.game.waitForDelivered(1, 20000)) // its NICK message
        return fail(QStringLiteral("the game never heard from gridwick-irc"));
    for (int i = 0; i < 50 && !alice.game.commandTopicUp(); ++i)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    // Baseline: two bare clients on plain sockets.
    RawIrcClient rawA(QStringLiteral("rawa"));
    RawIrcClient rawB(QStringLiteral("rawb"));
    if (!rawA.connectAndRegister(server.port(), &error) ||
        !rawB.connectAndRegister(server.port(), &error))
        return fail(error);

    std::vector<std::int64_t> ours, raw;
    qsizetype delivered = bob.game.delivered().size();
    // Interleaved, so that both see the same machine load; the first rounds warm up.
    for (int i = -10; i < samples; ++i) {
        const QString data = QStringLiteral("sample %1").arg(i);
        auto start = benchstats::Clock::now();
        if (!alice.sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"), data, &error))
            return fail(error);
        if (!bob.game.waitForDelivered(++delivered, 10000))
            return fail(QStringLiteral("a message did not arrive"));
        const std::int64_t oursNs = benchstats::nanosecondsSince(start);

        const qsizetype from = rawB.lines().size();
        const QByteArray dataLine = "PRIVMSG rawb :\x01GRD " + data.toUtf8() + "\x01";
        start = benchstats::Clock::now();
        rawA.sendLine("PRIVMSG rawb :\x01GRK MESSAGE\x01");
        rawA.sendLine(dataLine);
        if (!rawB.waitForLine([&](const QByteArray &l) { return l.endsWith(dataLine.mid(14)); },
                              10000, from))
            return fail(QStringLiteral("a raw message did not arrive"));
        const std::int64_t rawNs = benchstats::nanosecondsSince(start);
        if (i >= 0) {
            ours.push_back(oursNs);
            raw.push_back(rawNs);
        }
    }

    const benchstats::Summary o = benchstats::summarize(ours);
    const benchstats::Summary r = benchstats::summarize(raw);
    std::printf("irc relay ours (gridwick-irc both sides, game pokes included): median %.1f us, "
                "p99 %.1f us, %zu samples\n",
                o.medianUs, o.p99Us, o.samples);
    std::printf("irc relay raw (bare clients, same ngircd): median %.1f us, p99 %.1f us, "
                "%zu samples\n",
                r.medianUs, r.p99Us, r.samples);
    std::printf("irc relay ours/raw ratio: %.2f (goal <= 1.5)\n",
                r.medianUs > 0 ? o.medianUs / r.medianUs : 0.0);
    return 0;
}
