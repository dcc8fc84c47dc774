// The bot's fairness under a flood: 20 honest peers each make a move at once while a 21st
// floods the bot with START pairs. Each peer is a bare IRC client with a session and a game
// started; the bot (gridwick-bot, default pacing) runs on a private ngircd with its own
// penalties off (MaxPenaltyTime = 0), so that only the bot's pacing shows. The figure is the
// slowest honest peer's wait, from its move to the bot's answer.
//
// Baseline (the floor): what a fair round-robin at the bot's default pacing gives the slowest
// honest peer, its answer the last of the 21 waiting at once (each peer's one answer, the
// flood's included): the pacing's burst of pairs at once, then one pair per two line
// intervals. Ratio: slowest wait / floor.
//
//   bench_bot [--flood N] [--bot NAME]
//     --flood  START pairs the flooding peer sends; default 300
//     --bot    another build of gridwick-bot in the bin folder (e.g. an older one)

#include "companion/proto/pacing.h"
#include "support/irc_server_fixture.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using testsupport::IrcServerFixture;
using testsupport::RawIrcClient;

namespace {

const QByteArray kBot = "gwbot";
constexpr int kHonest = 20;

[[noreturn]] void die(const QString &why)
{
    std::fprintf(stderr, "bench_bot: %s\n", why.toUtf8().constData());
    std::exit(1);
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// One peer: its client, and the bot's pairs it has read.
struct Peer
{
    explicit Peer(const QString &nick) : client(std::make_unique<RawIrcClient>(nick)) {}

    void send(const QByteArray &key, const QByteArray &data)
    {
        const QByteArray to = "PRIVMSG " + kBot + " :\x01";
        client->sendRaw(to + "GRK " + key + "\x01\r\n" + to + "GRD " + data + "\x01\r\n");
    }
    // The data of the bot's pairs with this key, read so far.
    QList<QByteArray> received(const QByteArray &key)
    {
        QList<QByteArray> out;
        QByteArray held;
        for (const QByteArray &line : client->lines()) {
            if (!line.startsWith(':' + kBot + '!'))
                continue;
            const qsizetype text = line.indexOf(" :\x01");
            if (text < 0)
                continue;
            QByteArray ctcp = line.mid(text + 3);
            if (ctcp.endsWith('\x01'))
                ctcp.chop(1);
            if (ctcp.startsWith("GRK "))
                held = ctcp.mid(4);
            else if (ctcp.startsWith("GRD ") && held == key)
                out << ctcp.mid(4);
        }
        return out;
    }

    std::unique_ptr<RawIrcClient> client;
};

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        pause(5);
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    int floodPairs = 300;
    QString botProgram = QStringLiteral("gridwick-bot");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--flood") == 0 && i + 1 < argc)
            floodPairs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--bot") == 0 && i + 1 < argc)
            botProgram = QString::fromLocal8Bit(argv[++i]);
        else
            die(QStringLiteral("usage: bench_bot [--flood N] [--bot NAME]"));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    if (const QString why = IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd);
        !why.isEmpty()) {
        std::fprintf(stderr, "bench_bot: %s\n", qPrintable(why));
        return 77;
    }
    IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
    QString error;
    if (!server.start(&error))
        die(error);

    QProcess bot;
    bot.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    bot.start(testsupport::binDir() + QLatin1Char('/') + botProgram,
              {QStringLiteral("--server"), server.address(), QStringLiteral("--nick"),
               QString::fromLatin1(kBot)});
    if (!bot.waitForStarted())
        die(QStringLiteral("cannot start ") + botProgram);
    QByteArray botErr;
    if (!waitUntil(
            [&] {
                botErr += bot.readAllStandardError();
                return botErr.contains("registered as " + kBot);
            },
            30000))
        die(QStringLiteral("the bot did not register:\n") + QString::fromUtf8(botErr));

    // 20 honest peers and the flood, each with a session and a game the bot has opened.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i <= kHonest; ++i) {
        peers.push_back(std::make_unique<Peer>(i < kHonest ? QStringLiteral("honest%1").arg(i)
                                                           : QStringLiteral("flood")));
        if (!peers.back()->client->connectAndRegister(server.port(), &error))
            die(error);
    }
    std::printf("setting up %d sessions and games at the bot's pacing...\n", kHonest + 1);
    for (auto &p : peers)
        p->send("REQUESTS", p->client->nick().toUtf8());
    for (auto &p : peers) {
        if (!waitUntil([&] { return !p->received("ACCEPTS").isEmpty(); }, 300000))
            die(QStringLiteral("no ACCEPTS for ") + p->client->nick());
        p->send("GAME", "START");
    }
    for (auto &p : peers) {
        if (!waitUntil([&] { return !p->received("GAME").isEmpty(); }, 300000))
            die(QStringLiteral("no first move for ") + p->client->nick());
    }
    // The allowance full again before the measurement.
    pause(6000);

    // The flood, and every honest peer's move, at once.
    Peer &flood = *peers.back();
    QByteArray burst;
    for (int i = 0; i < floodPairs; ++i)
        burst +=
            "PRIVMSG " + kBot + " :\x01GRK GAME\x01\r\nPRIVMSG " + kBot + " :\x01GRD START\x01\r\n";
    QElapsedTimer clock;
    clock.start();
    flood.client->sendRaw(burst);
    for (int i = 0; i < kHonest; ++i) {
        // Any cell but the bot's first: TSL, or TSC where the bot took TSL.
        const QByteArray botCell = peers[size_t(i)]->received("GAME").first();
        peers[size_t(i)]->send("GAME", botCell == "TSL" ? "TSC" : "TSL");
    }

    const qint64 interval = pacing::profileOf(pacing::Family::Ngircd).lineMs;
    const qint64 burstPairs =
        (pacing::profileOf(pacing::Family::Ngircd).aheadMs / interval + 1) / 2;
    const double floorMs = double(kHonest + 1 - burstPairs) * 2.0 * double(interval);
    std::vector<double> waits(kHonest, -1);
    waitUntil(
        [&] {
            bool all = true;
            for (int i = 0; i < kHonest; ++i) {
                if (waits[size_t(i)] < 0 && peers[size_t(i)]->received("GAME").size() >= 2)
                    waits[size_t(i)] = double(clock.elapsed());
                all = all && waits[size_t(i)] >= 0;
            }
            return all;
        },
        int(3 * floorMs));
    const auto missing = std::count(waits.begin(), waits.end(), -1.0);
    const double slowest = *std::max_element(waits.begin(), waits.end());
    bot.terminate();
    bot.waitForFinished(10000);

    std::printf("bot fairness: %d honest moves at once while one peer floods %d START pairs (%s, "
                "default pacing, ngircd with MaxPenaltyTime = 0)\n",
                kHonest, floodPairs, qPrintable(botProgram));
    std::printf("fair floor: %.0f ms (%d answers in turn: %lld pairs at once, then one pair per "
                "%lld ms)\n",
                floorMs, kHonest + 1, static_cast<long long>(burstPairs),
                static_cast<long long>(2 * interval));
    if (missing > 0) {
        std::printf("bot fairness: %lld of %d honest answers did not come within %.0f ms\n",
                    static_cast<long long>(missing), kHonest, 3 * floorMs);
        std::printf("bot fairness wait/fair floor ratio: more than 3 (goal <= 1.2: not met)\n");
        return 0;
    }
    std::printf("slowest honest wait: %.0f ms\n", slowest);
    const double ratio = slowest / floorMs;
    std::printf("bot fairness wait/fair floor ratio: %.2f (goal <= 1.2: %s)\n", ratio,
                ratio <= 1.2 ? "met" : "not met");
    return 0;
}
