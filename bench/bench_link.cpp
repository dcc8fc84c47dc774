// bench_link: how long one synchronous poke takes over the link, against a plain echo of the
// same payload over a Unix socket, measured in the same run.
//
// Every sample is one round trip from this process to a server process (link_bench_peer):
//
//   link      LinkClient::poke into item "P": the server decodes the frame, stores the text,
//             sends TAKEN, runs a no-op change handler and sends ACK; the client returns on ACK
//   qt-echo   the payload written to a QLocalServer echo that runs in a Qt event loop like the
//             link server, then read back whole; the client writes and reads blocking, in the
//             style of LinkClient (non-blocking socket, poll)
//   raw-echo  the same against a poll/read/write echo without Qt, for reference
//
// Payloads are 16 B, 512 B and 16 KiB of ASCII text. Everything is measured in two placements:
// all four processes on one CPU, and wherever the scheduler puts them. On one CPU a round trip
// costs the work of both sides plus two switches, which is what the link adds to an echo; across
// CPUs the cost of waking a process on another CPU (large on a virtual machine) swamps both and
// makes the result depend on where the processes happen to land. So the headline "link
// poke/raw ratio" is the one-CPU median at 512 B, link over qt-echo; the other placement is
// printed beside it. After a warm-up, placements and phases run interleaved in rounds, in a
// rotating order, so that a noisy machine slows every side alike. Slowness never fails the
// benchmark; a broken link does.
//
// Options: --iterations N (per phase, payload and placement; 10000 by default), --rounds N (10),
// --only PHASE (measure one phase alone, for a profiler; prints no ratio).

#include "bench_stats.h"

#include "link/link_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using benchstats::Clock;

[[noreturn]] void die(const QString &why)
{
    std::fprintf(stderr, "bench_link: %s\n", why.toLocal8Bit().constData());
    std::exit(1);
}

// One server process, ended by closing its stdin.
class Peer
{
public:
    Peer(const QString &mode, const QString &where)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/link_bench_peer"),
                        {mode, where});
        if (!m_process.waitForStarted(10000) || !m_process.waitForReadyRead(10000) ||
            m_process.readLine().trimmed() != "ready")
            die(QStringLiteral("the %1 server did not start").arg(mode));
    }
    pid_t pid() const { return pid_t(m_process.processId()); }
    ~Peer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

private:
    QProcess m_process;
};

bool waitFor(int fd, short events)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, 20000);
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// The echo client: the same blocking style as LinkClient, on a non-blocking socket.
class EchoClient
{
public:
    explicit EchoClient(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        if (m_fd < 0 || size_t(encoded.size()) >= sizeof addr.sun_path)
            die(QStringLiteral("cannot make a socket for %1").arg(path));
        std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            die(QStringLiteral("cannot connect to %1: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        m_in.resize(1 << 16);
    }
    ~EchoClient() { ::close(m_fd); }
    EchoClient(const EchoClient &) = delete;
    EchoClient &operator=(const EchoClient &) = delete;

    void roundTrip(const QByteArray &payload)
    {
        qsizetype sent = 0;
        while (sent < payload.size()) {
            const ssize_t n = ::send(m_fd, payload.constData() + sent,
                                     size_t(payload.size() - sent), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (n < 0 && (errno == EAGAIN || errno == EINTR))
                waitFor(m_fd, POLLOUT) || (die(QStringLiteral("echo write timed out")), false);
            else
                die(QStringLiteral("the echo server has gone"));
        }
        qsizetype got = 0;
        while (got < payload.size()) {
            const ssize_t n = ::recv(m_fd, m_in.data(), m_in.size(), 0);
            if (n > 0)
                got += n;
            else if (n < 0 && (errno == EAGAIN || errno == EINTR))
                waitFor(m_fd, POLLIN) || (die(QStringLiteral("echo read timed out")), false);
            else
                die(QStringLiteral("the echo server has gone"));
        }
        if (got != payload.size())
            die(QStringLiteral("the echo server sent more than it was sent"));
    }

private:
    int m_fd = -1;
    std::vector<char> m_in;
};

struct Phase
{
    const char *name;
    // One round trip with the payload of the given size index.
    std::function<void(std::size_t)> run;
};

// Where the processes run: pinned to one CPU, or on the CPUs they were allowed at the start.
struct Placement
{
    const char *name;
    cpu_set_t cpus;
};

void place(const Placement &placement, const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids) {
        if (sched_setaffinity(pid, sizeof placement.cpus, &placement.cpus) != 0)
            die(QStringLiteral("cannot place process %1: %2")
                    .arg(pid)
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
}

QByteArray asciiPayload(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(' ' + i % 95);
    return out;
}

int parseCount(const QStringList &args, const QString &option, int fallback)
{
    const qsizetype at = args.indexOf(option);
    if (at < 0)
        return fallback;
    bool ok = false;
    const int n = args.value(at + 1).toInt(&ok);
    if (!ok || n <= 0)
        die(QStringLiteral("%1 needs a positive number").arg(option));
    return n;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int iterations = parseCount(args, QStringLiteral("--iterations"), 10000);
    const int rounds = std::min(parseCount(args, QStringLiteral("--rounds"), 10), iterations);
    const int warmup = std::max(200, iterations / 10);
    const qsizetype onlyAt = args.indexOf(QStringLiteral("--only"));
    const QString only = onlyAt < 0 ? QString() : args.value(onlyAt + 1);

    QTemporaryDir dir;
    if (!dir.isValid())
        die(QStringLiteral("no temporary folder"));
    const gwlink::LinkNamespace ns{dir.filePath(QStringLiteral("link")), true};
    const QString qtEchoPath = dir.filePath(QStringLiteral("qt-echo"));
    const QString rawEchoPath = dir.filePath(QStringLiteral("raw-echo"));

    const Peer linkPeer(QStringLiteral("link"), ns.path);
    const Peer qtEchoPeer(QStringLiteral("qt-echo"), qtEchoPath);
    const Peer rawEchoPeer(QStringLiteral("raw-echo"), rawEchoPath);
    const std::vector<pid_t> pids{0, linkPeer.pid(), qtEchoPeer.pid(), rawEchoPeer.pid()};

    std::array<Placement, 2> placements{{{"one CPU", {}}, {"any CPU", {}}}};
    if (sched_getaffinity(0, sizeof placements[1].cpus, &placements[1].cpus) != 0)
        die(QStringLiteral("cannot read the CPUs this process may use"));
    const int here = sched_getcpu();
    CPU_ZERO(&placements[0].cpus);
    CPU_SET(here >= 0 && CPU_ISSET(here, &placements[1].cpus) ? here : 0, &placements[0].cpus);

    gwlink::LinkClient link(ns);
    QString error;
    if (!link.open(QStringLiteral("bench"), QStringLiteral("BENCH"), &error))
        die(QStringLiteral("cannot open the link: ") + error);
    EchoClient qtEcho(qtEchoPath);
    EchoClient rawEcho(rawEchoPath);

    const std::array<qsizetype, 3> sizes{16, 512, 16 * 1024};
    std::vector<QByteArray> bytes;
    std::vector<QString> texts;
    for (qsizetype size : sizes) {
        bytes.push_back(asciiPayload(size));
        texts.push_back(QString::fromLatin1(bytes.back()));
    }
    const QString item = QStringLiteral("P");

    const std::array<Phase, 3> phases{{
        {"link",
         [&](std::size_t s) {
             if (!link.poke(item, texts[s], &error))
                 die(QStringLiteral("poke failed: ") + error);
         }},
        {"qt-echo", [&](std::size_t s) { qtEcho.roundTrip(bytes[s]); }},
        {"raw-echo", [&](std::size_t s) { rawEcho.roundTrip(bytes[s]); }},
    }};

    auto skipped = [&](const Phase &phase) {
        return !only.isEmpty() && only != QLatin1String(phase.name);
    };
    if (!only.isEmpty() && std::all_of(phases.begin(), phases.end(), skipped))
        die(QStringLiteral("no phase %1 (link, qt-echo, raw-echo)").arg(only));

    // samples[placement][phase][size]
    using Table = std::array<std::array<std::vector<std::int64_t>, 3>, 3>;
    std::array<Table, 2> samples;
    for (const Placement &placement : placements) {
        place(placement, pids);
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            for (const Phase &phase : phases) {
                for (int i = 0; i < warmup && !skipped(phase); ++i)
                    phase.run(s);
            }
        }
    }
    const int perRound = (iterations + rounds - 1) / rounds;
    const int rewarm = std::min(perRound, 20); // after each move between placements
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t pl = 0; pl < placements.size(); ++pl) {
            place(placements[pl], pids);
            for (std::size_t s = 0; s < sizes.size(); ++s) {
                for (std::size_t k = 0; k < phases.size(); ++k) {
                    const std::size_t p = (k + std::size_t(round)) % phases.size();
                    if (skipped(phases[p]))
                        continue;
                    for (int i = 0; i < rewarm; ++i)
                        phases[p].run(s);
                    std::vector<std::int64_t> &out = samples[pl][p][s];
                    for (int i = 0; i < perRound && int(out.size()) < iterations; ++i) {
                        const Clock::time_point start = Clock::now();
                        phases[p].run(s);
                        out.push_back(benchstats::nanosecondsSince(start));
                    }
                }
            }
        }
    }
    place(placements[1], pids);

    std::printf("link poke round trip vs. Unix-socket echo, %d round trips each, %d rounds\n",
                iterations, rounds);
    // summary[placement][phase][size]
    std::array<std::array<std::array<benchstats::Summary, 3>, 3>, 2> summary;
    for (std::size_t pl = 0; pl < placements.size(); ++pl) {
        std::printf("\n%s\n%-8s  %-9s  %12s  %12s\n", placements[pl].name, "payload", "phase",
                    "median (us)", "p99 (us)");
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            for (std::size_t p = 0; p < phases.size(); ++p) {
                if (skipped(phases[p]))
                    continue;
                summary[pl][p][s] = benchstats::summarize(samples[pl][p][s]);
                std::printf("%-8s  %-9s  %12.1f  %12.1f\n",
                            QStringLiteral("%1 B").arg(sizes[s]).toLatin1().constData(),
                            phases[p].name, summary[pl][p][s].medianUs, summary[pl][p][s].p99Us);
            }
        }
    }
    if (!only.isEmpty())
        return 0;

    auto ratio = [&](std::size_t pl, std::size_t baseline, std::size_t s) {
        return summary[pl][0][s].medianUs / summary[pl][baseline][s].medianUs;
    };
    std::printf("\nmedian ratios, link over each echo:\n");
    for (std::size_t pl = 0; pl < placements.size(); ++pl) {
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            std::printf("  %-7s  %5lld B:  qt-echo %.2f   raw-echo %.2f\n", placements[pl].name,
                        static_cast<long long>(sizes[s]), ratio(pl, 1, s), ratio(pl, 2, s));
        }
    }
    const double headline = ratio(0, 1, 1);
    std::printf("\nlink poke/raw ratio: %.2f\n", headline);
    std::printf("link poke/raw ratio, any CPU: %.2f\n", ratio(1, 1, 1));
    std::printf("link poke/blocking-echo ratio: %.2f (reference: echo without Qt, one CPU)\n",
                ratio(0, 2, 1));
    std::printf("goal: link poke/raw ratio <= 1.5 (%s)\n", headline <= 1.5 ? "met" : "not met");
    return 0;
}
