// The latency of one move, end to end: from the press arriving at a cell of one real game to
// the caption of that cell changing in the other real game, both stamped inside the games
// (gridwick-stamped, latency_stamps.h), each game beside its own gridwick-irc, over a private
// ngircd with its penalties off (MaxPenaltyTime = 0) and both companions unpaced. Only moves
// that end no game are measured: New Game, then four moves (no line), again and again; the
// direction alternates with the turn.
//
// Baselines, in the same run and interleaved with the moves so that all see the same load:
//   raw   the two lines of a move, "PRIVMSG NICK :\1GRK GAME\1" and "PRIVMSG NICK :\1GRD CELL\1",
//         written at once by one bare IRC client and read by another through the same server
//   rtt   a round trip of a 48-byte message over a Unix stream socket to an echo process
// floor = raw + 2 * rtt: what a move cannot do without (the key line's round trip to the
// companion, then two one-way hops: the data line to it, the delivery into the other game).
//
// Two rounds: "e2e" with gridwick-irc as installed (no --verbose), which gives the ratios; then
// "per hop" with gridwick-irc-stamped, whose socket stamps split each move into its hops.
//
//   bench_e2e [--moves N] [--dump]
//     --moves   per round; default 100, at least 4
//     --dump    every stamp of every move, in microseconds after its click

#include "bench_stats.h"
#include "latency_stamps.h"
#include "support/driven_checks.h"

#include <QCoreApplication>
#include <QFile>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::DrivenGame;
using testsupport::GamePlayer;
using testsupport::kCells;
using testsupport::RawIrcClient;
using testsupport::TwoPlayers;
using testsupport::waitFor;

namespace {

[[noreturn]] void die(const QString &why)
{
    std::fprintf(stderr, "bench_e2e: %s\n", why.toUtf8().constData());
    std::exit(1);
}

// A failed round, thrown so that the players' destructors stop every process they started.
struct RoundFailed
{
    QString why;
};

[[noreturn]] void failRound(const QString &why)
{
    throw RoundFailed{why};
}

// The echo half of the rtt baseline: a plain read/write loop in a child forked before Qt
// starts any thread.
class EchoPeer
{
public:
    EchoPeer()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            die(QStringLiteral("socketpair failed"));
        m_pid = fork();
        if (m_pid < 0)
            die(QStringLiteral("fork failed"));
        if (m_pid == 0) {
            close(fds[0]);
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(fds[1], buffer, sizeof buffer);
                if (n <= 0)
                    _exit(0);
                if (write(fds[1], buffer, size_t(n)) != n)
                    _exit(1);
            }
        }
        close(fds[1]);
        m_fd = fds[0];
    }
    ~EchoPeer()
    {
        close(m_fd);
        waitpid(m_pid, nullptr, 0);
    }
    EchoPeer(const EchoPeer &) = delete;
    EchoPeer &operator=(const EchoPeer &) = delete;

    std::int64_t roundTripNs()
    {
        static constexpr char kMessage[] = "0123456789abcdef0123456789abcdef0123456789abcde";
        char back[sizeof kMessage];
        const auto start = benchstats::Clock::now();
        if (write(m_fd, kMessage, sizeof kMessage) != ssize_t(sizeof kMessage))
            failRound(QStringLiteral("the echo peer has gone"));
        std::size_t got = 0;
        while (got < sizeof back) {
            const ssize_t n = read(m_fd, back + got, sizeof back - got);
            if (n <= 0)
                failRound(QStringLiteral("the echo peer has gone"));
            got += std::size_t(n);
        }
        return benchstats::nanosecondsSince(start);
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

struct Stamp
{
    std::int64_t t = 0;
    QByteArray program;
    QByteArray event;
    QByteArray detail;
};

// One player's stamp file, read on from where the last read stopped.
class StampLog
{
public:
    explicit StampLog(const QString &runtimeDir)
        : m_path(QString::fromStdString(stamps::path(runtimeDir.toStdString())))
    {
        QFile::remove(m_path);
    }
    ~StampLog() { QFile::remove(m_path); }
    StampLog(const StampLog &) = delete;
    StampLog &operator=(const StampLog &) = delete;

    // Every complete line added since the last call.
    QList<Stamp> readNew()
    {
        QList<Stamp> out;
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_offset))
            return out;
        const QByteArray bytes = file.readAll();
        qsizetype from = 0;
        for (qsizetype end; (end = bytes.indexOf('\n', from)) >= 0; from = end + 1) {
            const QList<QByteArray> f = bytes.mid(from, end - from).split(' ');
            if (f.size() >= 3)
                out.append({f[0].toLongLong(), f[1], f[2], f.value(3)});
        }
        // A line still being written is read whole next time.
        m_offset += from;
        return out;
    }

private:
    QString m_path;
    qint64 m_offset = 0;
};

// The points of one move in the order it passes them; side: the mover (0) or the other (1).
struct Point
{
    int side;
    const char *program;
    const char *event;
    const char *label;
};
constexpr std::array<Point, 13> kPath = {{
    {0, "game", "click", "click arrives at the cell"},
    {0, "game", "cmd-key-out", "key command line written by the game"},
    {0, "irc", "cmd-key-in", "companion has read it"},
    {0, "irc", "ack-out", "companion has acknowledged it"},
    {0, "game", "ack-in", "game has read the acknowledgement"},
    {0, "game", "cmd-data-out", "data command line written by the game"},
    {0, "irc", "cmd-data-in", "companion has read it"},
    {0, "irc", "irc-out", "PRIVMSG pair written to the server"},
    {1, "irc", "irc-in", "other companion has read it"},
    {1, "irc", "poke-out", "pokes written to the other game"},
    {1, "game", "poke-in", "other game has read them"},
    {1, "game", "buffer", "DATAn changed, dispatcher starts"},
    {1, "game", "caption", "caption changed"},
}};

// Where each point of one move was passed, in ns; nothing for a point not stamped.
using MoveTimes = std::array<std::optional<std::int64_t>, kPath.size()>;

MoveTimes pathTimes(const QList<Stamp> &mover, const QList<Stamp> &other, const QByteArray &cell)
{
    MoveTimes times;
    std::int64_t after = 0;
    for (std::size_t i = 0; i < kPath.size(); ++i) {
        const Point &p = kPath[i];
        const bool withCell = i == 0 || i + 1 == kPath.size();
        for (const Stamp &s : p.side == 0 ? mover : other) {
            if (s.t >= after && s.program == p.program && s.event == p.event &&
                (!withCell || s.detail == cell)) {
                times[i] = s.t;
                after = s.t;
                break;
            }
        }
    }
    return times;
}

// Four moves from a cleared board: no line for either side.
constexpr std::array<int, 4> kMoves = {0, 4, 1, 7};

struct Samples
{
    std::vector<std::int64_t> e2e, raw, rtt;
    std::vector<std::int64_t> rttIdle; // the first of each batch, after the echo peer slept
    std::vector<MoveTimes> paths;
};

bool boardTurn(DrivenGame &game, bool cleared)
{
    if (cleared && !game.text(kCells[0]).isEmpty())
        return false;
    return game.enabled(QStringLiteral("frameBOARD"));
}

// One round: two players on a new server, `moves` moves measured, baselines between them.
void runRound(const QString &companion, int moves, bool dump, EchoPeer &echo, Samples &out)
{
    TwoPlayers p;
    for (GamePlayer *player : {&p.alice, &p.bob}) {
        player->game.setProgram(QStringLiteral("gridwick-stamped"));
        player->irc.setProgram(companion);
        player->ircOptions.clear();
    }
    // Before the programs start: each opens its stamp file as it loads.
    StampLog aliceLog(p.alice.scope.runtimeDir());
    StampLog bobLog(p.bob.scope.runtimeDir());
    QString error;
    if (!p.start(&error) || !p.openSession(&error))
        failRound(error + QLatin1Char('\n') + p.diagnostics());

    RawIrcClient rawA(QStringLiteral("rawa"));
    RawIrcClient rawB(QStringLiteral("rawb"));
    if (!rawA.connectAndRegister(p.server.port(), &error) ||
        !rawB.connectAndRegister(p.server.port(), &error))
        failRound(error);

    int measured = 0;
    // The first round of moves warms every process up and is not counted.
    for (int round = 0; measured < moves; ++round) {
        // alice's New Game: bob, the START receiver, moves first.
        if (!p.alice.game.click(QStringLiteral("MNU_NEWGAME"), &error) ||
            !waitFor([&] { return boardTurn(p.bob.game, true); }) ||
            !waitFor([&] { return p.alice.game.text(kCells[0]).isEmpty(); }))
            failRound(QStringLiteral("New Game did not clear both boards: ") + error +
                      QLatin1Char('\n') + p.diagnostics());
        for (std::size_t m = 0; m < kMoves.size() && measured < moves; ++m) {
            const bool bobMoves = m % 2 == 0;
            GamePlayer &mover = bobMoves ? p.bob : p.alice;
            GamePlayer &other = bobMoves ? p.alice : p.bob;
            StampLog &moverLog = bobMoves ? bobLog : aliceLog;
            StampLog &otherLog = bobMoves ? aliceLog : bobLog;
            const QByteArray cell = kCells[kMoves[m]].toLatin1();
            moverLog.readNew();
            otherLog.readNew();

            if (!mover.game.click(QString::fromLatin1(cell), &error))
                failRound(error);
            QList<Stamp> moverStamps, otherStamps;
            const bool arrived = waitFor([&] {
                otherStamps += otherLog.readNew();
                return std::any_of(otherStamps.begin(), otherStamps.end(), [&](const Stamp &s) {
                    return s.event == "caption" && s.detail == cell;
                });
            });
            if (!arrived || !waitFor([&] { return boardTurn(other.game, false); }))
                failRound(QStringLiteral("the move %1 did not arrive\n%2")
                              .arg(QString::fromLatin1(cell), p.diagnostics()));
            moverStamps = moverLog.readNew();
            otherStamps += otherLog.readNew();
            const MoveTimes times = pathTimes(moverStamps, otherStamps, cell);
            if (!times.front() || !times.back())
                failRound(QStringLiteral("the move %1 left no click or caption stamp")
                              .arg(QString::fromLatin1(cell)));

            // The baselines of this move.
            const qsizetype from = rawB.lines().size();
            const QByteArray data = "\x01GRD " + cell + "\x01";
            const auto start = benchstats::Clock::now();
            rawA.sendRaw("PRIVMSG rawb :\x01GRK GAME\x01\r\nPRIVMSG rawb :" + data + "\r\n");
            if (!rawB.waitForLine([&](const QByteArray &l) { return l.endsWith(data); }, 30000,
                                  from))
                failRound(QStringLiteral("a raw pair did not arrive"));
            const std::int64_t rawNs = benchstats::nanosecondsSince(start);
            std::vector<std::int64_t> rtts;
            for (int i = 0; i < 5; ++i)
                rtts.push_back(echo.roundTripNs());

            if (dump) {
                std::printf("move %s by %s (us after the click):\n", cell.constData(),
                            qPrintable(mover.nick));
                for (const QList<Stamp> *list : {&moverStamps, &otherStamps}) {
                    for (const Stamp &s : *list)
                        std::printf("  %9.1f  %-6s %s %s %s\n",
                                    double(s.t - *times.front()) / 1000.0,
                                    list == &moverStamps ? "mover" : "other", s.program.constData(),
                                    s.event.constData(), s.detail.constData());
                }
            }
            if (round == 0)
                continue;
            ++measured;
            out.e2e.push_back(*times.back() - *times.front());
            out.raw.push_back(rawNs);
            out.rtt.insert(out.rtt.end(), rtts.begin(), rtts.end());
            out.rttIdle.push_back(rtts.front());
            out.paths.push_back(times);
        }
    }
    rawA.quit();
    rawB.quit();
}

double median(std::vector<std::int64_t> v)
{
    return benchstats::summarize(std::move(v)).medianUs;
}

double p90(std::vector<std::int64_t> v)
{
    std::sort(v.begin(), v.end());
    return benchstats::quantileUs(v, 0.9);
}

void printSummary(const char *what, const std::vector<std::int64_t> &v, const char *unit)
{
    std::printf("  %-4s median %8.1f us   p90 %8.1f us   (%zu %s)\n", what, median(v), p90(v),
                v.size(), unit);
}

// A round's move latencies and baselines.
void printRound(const char *title, const Samples &s)
{
    std::printf("round %s:\n", title);
    printSummary("e2e", s.e2e, "moves");
    printSummary("raw", s.raw, "pairs");
    printSummary("rtt", s.rtt, "round trips");
}

void printHops(const Samples &s)
{
    std::printf("per hop (median of each hop's own time, gridwick-irc-stamped):\n");
    for (std::size_t i = 1; i < kPath.size(); ++i) {
        std::vector<std::int64_t> hop;
        for (const MoveTimes &t : s.paths) {
            // From the last point stamped before this one.
            std::optional<std::int64_t> prev;
            for (std::size_t j = i; j-- > 0 && !prev;)
                prev = t[j];
            if (t[i] && prev)
                hop.push_back(*t[i] - *prev);
        }
        if (hop.empty())
            std::printf("  %-42s (not stamped)\n", kPath[i].label);
        else
            std::printf("  %-42s %8.1f us   p90 %8.1f us\n", kPath[i].label, median(hop), p90(hop));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    int moves = 100;
    bool dump = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--moves") == 0 && i + 1 < argc)
            moves = std::max(4, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--dump") == 0)
            dump = true;
        else
            die(QStringLiteral("usage: bench_e2e [--moves N] [--dump]"));
    }
    EchoPeer echo; // forked before any thread exists
    QCoreApplication app(argc, argv);
    if (const QString why = TwoPlayers::missing(); !why.isEmpty()) {
        std::fprintf(stderr, "bench_e2e: %s\n", qPrintable(why));
        return 77; // skipped, for the smoke test
    }

    Samples plain, traced;
    try {
        runRound(QStringLiteral("gridwick-irc"), moves, dump, echo, plain);
        runRound(QStringLiteral("gridwick-irc-stamped"), moves, dump, echo, traced);
    } catch (const RoundFailed &failure) {
        std::fprintf(stderr, "bench_e2e: %s\n", failure.why.toUtf8().constData());
        return 1;
    }

    std::printf("move latency, click in one game to caption in the other (%d moves per round)\n",
                moves);
    std::printf("ngircd with MaxPenaltyTime = 0 (no penalties); both gridwick-irc with --burst "
                "100000 --line-interval-ms 0 (no pacing)\n");
    printRound("e2e (gridwick-irc as installed)", plain);
    std::printf("  (rtt of an echo peer woken from sleep, not part of the floor: median %.1f us)\n",
                median(plain.rttIdle));
    printRound("per hop (gridwick-irc-stamped)", traced);
    printHops(traced);

    const double e2e = median(plain.e2e);
    const double raw = median(plain.raw);
    const double floor = raw + 2 * median(plain.rtt);
    std::printf("move latency e2e median: %.1f us\n", e2e);
    std::printf("move latency raw median: %.1f us\n", raw);
    std::printf("move latency floor (raw + 2 x rtt): %.1f us\n", floor);
    const double r = raw > 0 ? e2e / raw : 0.0;
    const double f = floor > 0 ? e2e / floor : 0.0;
    std::printf("move latency e2e/raw ratio: %.2f (goal <= 2: %s)\n", r,
                r <= 2 ? "met" : "not met");
    std::printf("move latency e2e/floor ratio: %.2f (goal <= 1.25: %s)\n", f,
                f <= 1.25 ? "met" : "not met");
    return 0;
}
