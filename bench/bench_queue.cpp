// Two figures of gridwick-irc's outbound queue at its default pacing.
//
// move behind chat: two real games (gridwick-driven), each beside its own gridwick-irc at the
//   default pacing, over a private ngircd with its own penalties off (MaxPenaltyTime = 0), so
//   that only our pacing shows. After New Game, with the allowance full again, alice sends a
//   2,000-character chat line and clicks a cell at once; the wait is from the click to the
//   mark in bob's cell. Baseline: the line interval of the pacing in force (ngircd's profile:
//   one line a second after a burst). Ratio: median wait / line interval.
//
// login: gridwick-irc logging in with SASL SCRAM-SHA-256 against the scripted server
//   (support/flood_model_server.h, no flood rule, a name of no family), from its connection to
//   the server's 001, at the default pacing and with pacing off (--line-interval-ms 0), the
//   two interleaved. Ratio: median default / median unpaced.
//
//   bench_queue [--rounds N] [--companion NAME]
//     --rounds     of each; default 5 (moves) and 4 times as many logins
//     --companion  another build of gridwick-irc in the bin folder (e.g. an older one)

#include "companion/proto/pacing.h"
#include "support/driven_checks.h"
#include "support/flood_model_server.h"
#include "support/standin_game.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using testsupport::DrivenGame;
using testsupport::kCells;
using testsupport::TwoPlayers;
using testsupport::waitFor;

namespace {

[[noreturn]] void die(const QString &why)
{
    std::fprintf(stderr, "bench_queue: %s\n", why.toUtf8().constData());
    std::exit(1);
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 2,000 characters of words.
QString longLine()
{
    QString text;
    for (int i = 0; text.size() < 2000; ++i)
        text += QStringLiteral("word%1 ").arg(i);
    return text.left(2000);
}

// The waits, in ms, from a click right after a long chat line to the mark on the other board.
std::vector<double> moveBehindChat(const QString &companion, int rounds, QString *said)
{
    TwoPlayers p;
    for (testsupport::GamePlayer *player : {&p.alice, &p.bob}) {
        player->irc.setProgram(companion);
        player->paced = true;
    }
    QString error;
    if (!p.start(&error) || !p.openSession(&error))
        die(error + QLatin1Char('\n') + p.diagnostics());
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString chat = longLine();
    std::vector<double> waits;
    for (int round = 0; round < rounds; ++round) {
        // bob's New Game: alice, the START receiver, moves first.
        if (!bob.click(QStringLiteral("MNU_NEWGAME"), &error) || !waitFor([&] {
                return alice.enabled(QStringLiteral("frameBOARD")) &&
                       alice.text(kCells[0]).isEmpty();
            }))
            die(QStringLiteral("New Game did not reach alice: ") + error);
        // Whatever the last round left in the queue has gone, and the allowance is full.
        const QString before = testsupport::transcript(bob);
        pause(6000);
        if (!testsupport::say(alice, chat, &error))
            die(error);
        const QString cell = kCells[4];
        QElapsedTimer clock;
        clock.start();
        if (!alice.click(cell, &error))
            die(error);
        while (bob.text(cell).isEmpty()) {
            if (clock.elapsed() > 60000)
                die(QStringLiteral("the move did not arrive\n") + p.diagnostics());
            QTest::qWait(5);
        }
        waits.push_back(double(clock.elapsed()));
        std::printf("  round %d: %.0f ms\n", round + 1, waits.back());
        std::fflush(stdout);
        // The chat line has arrived whole before the next round starts.
        if (!waitFor(
                [&] { return testsupport::transcript(bob).size() >= before.size() + chat.size(); },
                120000))
            die(QStringLiteral("the chat line did not arrive\n") + p.diagnostics());
    }
    *said = p.alice.irc.errText();
    return waits;
}

// One SCRAM login, from connecting to 001, in ms as the server saw it.
double login(testsupport::FloodModelServer &server, const QString &companion, bool paced)
{
    testsupport::LinkScope scope;
    testsupport::CompanionProcess irc(scope);
    irc.setProgram(companion);
    QStringList args = {QStringLiteral("--server"),         server.address(),
                        QStringLiteral("--nick"),           QStringLiteral("alice"),
                        QStringLiteral("--sasl-user"),      QStringLiteral("alice"),
                        QStringLiteral("--sasl-mechanism"), QStringLiteral("SCRAM-SHA-256")};
    if (!paced)
        args << QStringLiteral("--line-interval-ms") << QStringLiteral("0");
    const int before = server.registrations();
    irc.start(args, {QStringLiteral("GRIDWICK_IRC_SASL_PASSWORD=pencil")});
    if (!waitFor([&] { return server.registrations() > before || !irc.isRunning(); }, 60000) ||
        server.registrations() == before)
        die(QStringLiteral("the login did not succeed:\n") + irc.errText());
    irc.stop();
    return double(server.registrationTimesUs().last()) / 1000.0;
}

} // namespace

int main(int argc, char *argv[])
{
    int rounds = 5;
    QString companion = QStringLiteral("gridwick-irc");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--companion") == 0 && i + 1 < argc)
            companion = QString::fromLocal8Bit(argv[++i]);
        else
            die(QStringLiteral("usage: bench_queue [--rounds N] [--companion NAME]"));
    }
    // Line by line: a round's figure shows as it comes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    if (const QString why = TwoPlayers::missing(); !why.isEmpty()) {
        std::fprintf(stderr, "bench_queue: %s\n", qPrintable(why));
        return 77;
    }

    std::printf("move behind chat: a click right after a 2,000-character chat line, to the mark "
                "on the other board (%s, default pacing, ngircd with MaxPenaltyTime = 0)\n",
                qPrintable(companion));
    QString said;
    const std::vector<double> waits = moveBehindChat(companion, rounds, &said);
    const qint64 interval = pacing::profileOf(pacing::Family::Ngircd).lineMs;
    if (!said.contains(QStringLiteral("paced as for ngircd servers")))
        std::printf("  (the IRC client named no ngircd profile: an older build, paced by lines "
                    "alone, 4 at once and then one a second)\n");
    const double wait = median(waits);
    const double moveRatio = wait / double(interval);
    std::printf("move behind chat wait median: %.0f ms\n", wait);
    std::printf("line interval: %lld ms\n", static_cast<long long>(interval));
    std::printf("move behind chat wait/line interval ratio: %.2f (goal <= 2.5: %s)\n", moveRatio,
                moveRatio <= 2.5 ? "met" : "not met");

    testsupport::FloodModelServer server(std::nullopt,
                                         testsupport::FloodModelServer::unknownIdentity());
    QString error;
    if (!server.listen(&error))
        die(error);
    server.requireScram("alice", "pencil");
    std::vector<double> paced, unpaced;
    for (int i = 0; i < 4 * rounds; ++i) {
        paced.push_back(login(server, companion, true));
        unpaced.push_back(login(server, companion, false));
    }
    const double p = median(paced);
    const double u = median(unpaced);
    std::printf("login: SASL SCRAM-SHA-256, connection to 001, scripted server (%d logins each)\n",
                4 * rounds);
    std::printf("login default median: %.1f ms\n", p);
    std::printf("login unpaced median: %.1f ms\n", u);
    const double loginRatio = u > 0 ? p / u : 0.0;
    std::printf("login default/unpaced ratio: %.2f (goal <= 1.3: %s)\n", loginRatio,
                loginRatio <= 1.3 ? "met" : "not met");
    return 0;
}
