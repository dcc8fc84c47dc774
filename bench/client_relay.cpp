/*
 * Times pairs of command lines relayed to one receiving game, sent alternately by an IRC client's
 * script and by gridwick-irc, and prints medians, p99 and ratios for each pacing phase. bench()
 * checks the requirements, starts the server and the three sides, waits until they are ready and
 * then hands over to run(). There a single lambda times both senders, and they share one count of
 * the receiver's deliveries, so pairs must go strictly one after another. The first failure ends
 * the benchmark with 1.
 */
#include "client_relay.h"

#include "bench_stats.h"
#include "support/irc_server_fixture.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <cstdio>

namespace clientrelay {

namespace {

void print(const char *what, const benchstats::Summary &s)
{
    std::printf("%s: median %.1f us, p99 %.1f us, %zu samples\n", what, s.medianUs, s.p99Us,
                s.samples);
}

} // namespace

// Keeps Qt events flowing while time passes, which a plain sleep would not. The loop is needed
// because processEvents may return well before the deadline.
void idle(int ms)
{
    const auto until = benchstats::Clock::now() + std::chrono::milliseconds(ms);
    while (benchstats::Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

int run(const char *bench, const QString &client, testsupport::StandinGame &clientGame,
        testsupport::IrcPlayer &baseline, testsupport::IrcPlayer &receiver,
        const std::vector<Phase> &phases)
{
    // Deliveries from before the measurement are counted in, so each pair waits for exactly one
    // more than the last.
    qsizetype delivered = receiver.game.delivered().size();
    const QString to = receiver.nick;
    // One pair: (ack of the key line, whole relay), in nanoseconds.
    auto sample = [&](testsupport::StandinGame &game, const QString &data, std::int64_t *ackNs,
                      std::int64_t *relayNs) -> bool {
        const auto start = benchstats::Clock::now();
        // The acknowledgement time is how long this call takes; the relay time runs from the same
        // start and so contains it.
        if (!game.sendCommand(QStringLiteral("/ctcp %1 GRK MESSAGE").arg(to)))
            return false;
        *ackNs = benchstats::nanosecondsSince(start);
        if (!game.sendCommand(QStringLiteral("/ctcp ") + to + QStringLiteral(" GRD ") + data))
            return false;
        if (!receiver.game.waitForDelivered(++delivered, 30000))
            return false;
        *relayNs = benchstats::nanosecondsSince(start);
        // Arrival alone is not enough: the newest delivery must carry this pair's own text, which
        // differs by sender and round.
        return receiver.game.delivered().last().data == data;
    };
    const QByteArray name = client.toUtf8();
    for (const Phase &phase : phases) {
        if (!phase.apply()) {
            std::fprintf(stderr, "%s: cannot set %s's pacing to %s\n", bench, name.constData(),
                         phase.name.toUtf8().constData());
            return 1;
        }
        std::vector<std::int64_t> script, base, scriptAck, baseAck;
        // Negative rounds are the warm-up: with warmup 1 and rounds 6, i runs from -1 to 5, so
        // seven pairs are sent and six kept.
        for (int i = -phase.warmup; i < phase.rounds; ++i) {
            std::int64_t a = 0, ar = 0, c = 0, cr = 0;
            if (!sample(baseline.game, QStringLiteral("irc %1").arg(i), &a, &ar)) {
                std::fprintf(stderr, "%s: a gridwick-irc pair did not arrive\n", bench);
                return 1;
            }
            // The pause comes after the baseline pair, directly before the client's. With idleMs
            // 2500 and jitterMs 0 it is exactly 2500 ms; a nonzero jitter adds from 0 to jitterMs
            // - 1.
            const int pause =
                phase.idleMs +
                (phase.jitterMs ? int(QRandomGenerator::global()->bounded(quint32(phase.jitterMs)))
                                : 0);
            if (pause)
                idle(pause);
            if (!sample(clientGame, QStringLiteral("client %1").arg(i), &c, &cr)) {
                std::fprintf(stderr, "%s: a %s pair did not arrive\n", bench, name.constData());
                return 1;
            }
            if (i >= 0) {
                base.push_back(ar);
                script.push_back(cr);
                baseAck.push_back(a);
                scriptAck.push_back(c);
            }
        }
        const benchstats::Summary s = benchstats::summarize(script);
        const benchstats::Summary b = benchstats::summarize(base);
        const benchstats::Summary sa = benchstats::summarize(scriptAck);
        const benchstats::Summary ba = benchstats::summarize(baseAck);
        std::printf("%s pacing %s:\n", name.constData(), phase.name.toUtf8().constData());
        print(qPrintable(QStringLiteral("  %1 script -> ngircd -> gridwick-irc, pair").arg(client)),
              s);
        print("  gridwick-irc -> ngircd -> gridwick-irc, pair", b);
        // Above 1 the client's script is slower: medians of 3000 us and 1500 us give 2.00. A zero
        // baseline median prints 0.00 instead of dividing.
        std::printf("  script/gridwick-irc pair relay ratio: %.2f\n",
                    b.medianUs > 0 ? s.medianUs / b.medianUs : 0.0);
        print(
            qPrintable(QStringLiteral("  %1 script, a command line's acknowledgement").arg(client)),
            sa);
        print("  gridwick-irc, a command line's acknowledgement", ba);
        std::printf("  script/gridwick-irc acknowledgement ratio: %.2f\n",
                    ba.medianUs > 0 ? sa.medianUs / ba.medianUs : 0.0);
        // Shows a finished phase at once even when stdout is a pipe, and keeps it if a later phase
        // fails.
        std::fflush(stdout);
    }
    return 0;
}

int bench(const char *bench, const QString &client, testsupport::ClientSide &carol,
          const QString &missing, const std::vector<Phase> &phases)
{
    using testsupport::IrcServerFixture;
    auto fail = [bench](const QString &why) {
        std::fprintf(stderr, "%s: %s\n", bench, why.toUtf8().constData());
        return 1;
    };
    for (const QString &why :
         {IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd), missing}) {
        if (!why.isEmpty())
            return fail(why);
    }
    // Declared before alice and bob, so it is destroyed after them; carol belongs to the caller
    // and outlives all three.
    IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
    QString error;
    if (!server.start(&error))
        return fail(error);
    testsupport::IrcPlayer alice(QStringLiteral("alice"));
    testsupport::IrcPlayer bob(QStringLiteral("bob"));
    if (!alice.start(server.address(), testsupport::fastPacing(), &error) ||
        !bob.start(server.address(), testsupport::fastPacing(), &error) ||
        !carol.start(server.port(), &error))
        return fail(error);
    using testsupport::waitFor;
    // Each wait has its own 30 s limit, so together they can take up to 90 s.
    if (!waitFor([&] { return alice.registered() && bob.registered(); }, 30000) ||
        !waitFor([&] { return !carol.game.nickMessages().isEmpty(); }, 30000) ||
        !waitFor([&] { return alice.game.commandTopicUp(); }, 30000))
        return fail(QStringLiteral("the three sides did not come up"));
    // Must come before run(), which takes its starting count from bob's deliveries; a first one
    // arriving later would be taken for the first pair's.
    if (!bob.game.waitForDelivered(1, 20000))
        return fail(QStringLiteral("bob's game never heard from gridwick-irc"));
    return run(bench, client, carol.game, alice, bob, phases);
}

} // namespace clientrelay
