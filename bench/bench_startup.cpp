// bench_startup: how long the game takes from process start until its start-up dialog is
// shown, against an empty Qt Widgets window program in the same run; how long from the click
// of OK until the main window is shown, with a stand-in IRC client that acknowledges every
// command line at once; and the peak memory of each process.
//
// The programs measured are benchmark builds, never the installed game: the game's own
// main.cpp and libraries (bin/gridwick-bench-dialog, bin/gridwick-bench-ok) or the empty
// window program (bin/empty-qt-bench), each with startup_stamp.cpp, which writes the moments
// to stderr on the monotonic clock. Every run is a fresh process, offscreen, with its own
// XDG_RUNTIME_DIR and a working folder that keeps the GRW.DAT of the warm-up run, as a
// player's does. Time is counted from just before posix_spawn; peak memory is the child's
// ru_maxrss from wait4. Rounds interleave the three programs, so that a change of load on the
// machine falls on all of them.
//
// Besides the headline against the empty window, a window with a label and a button
// (bin/text-qt-bench) shows how much of the difference is Qt's first use of fonts and text,
// and the time to QApplication shows how much is loading libraries.
//
// Options: --rounds N (15).

#include "bench_stats.h"

#include "link/link_namespace.h"
#include "support/standin_irc.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using benchstats::Clock;

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "bench_startup: %s\n", why.c_str());
    std::exit(1);
}

struct Run
{
    std::map<std::string, std::int64_t> stampsNs; // since just before the spawn
    long maxRssKb = 0;
};

constexpr int kChildTimeoutMs = 60000;

Run runOnce(const std::string &exe, const std::string &workDir, const std::string &runtimeDir)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char *argv[] = {arg0.data(), nullptr};

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        die("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0)
        die("cannot start " + exe + ": " + std::strerror(rc));

    std::string output;
    const Clock::time_point deadline = start + std::chrono::milliseconds(kChildTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            die(exe + " did not finish within 60 s; it said:\n" + output);
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR)
            die("poll failed");
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n == 0)
            break;
        if (n > 0)
            output.append(buf, std::size_t(n));
    }
    ::close(fds[0]);

    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        die("wait4 failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(exe + " ended with status " + std::to_string(status) + "; it said:\n" + output);

    Run run;
    run.maxRssKb = usage.ru_maxrss;
    const auto startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        char name[32];
        long long ns = 0;
        if (std::sscanf(line.c_str(), "stamp %31s %lld", name, &ns) == 2)
            run.stampsNs[name] = ns - startNs;
    }
    return run;
}

std::int64_t stampOf(const Run &run, const char *name, const std::string &exe)
{
    const auto it = run.stampsNs.find(name);
    if (it == run.stampsNs.end())
        die(exe + " wrote no '" + name + "' stamp");
    return it->second;
}

double medianKb(std::vector<long> kb)
{
    std::sort(kb.begin(), kb.end());
    return kb.empty() ? 0 : double(kb[kb.size() / 2]);
}

double ms(double us)
{
    return us / 1000.0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int rounds = 15;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = std::max(10, args.at(++i).toInt());
        else
            die("usage: bench_startup [--rounds N (at least 10, default 15)]");
    }

    const std::string bin = QCoreApplication::applicationDirPath().toStdString();
    const std::string empty = bin + "/empty-qt-bench";
    const std::string text = bin + "/text-qt-bench";
    const std::string dialog = bin + "/gridwick-bench-dialog";
    const std::string ok = bin + "/gridwick-bench-ok";

    QTemporaryDir tmp;
    if (!tmp.isValid())
        die("no temporary folder");
    const QString runtime = tmp.filePath(QStringLiteral("run"));
    for (const char *sub : {"run", "empty", "text", "game"})
        QDir(tmp.path()).mkdir(QLatin1String(sub));
    QFile::setPermissions(runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const std::string runtimeDir = runtime.toStdString();
    const std::string emptyDir = tmp.filePath(QStringLiteral("empty")).toStdString();
    const std::string textDir = tmp.filePath(QStringLiteral("text")).toStdString();
    const std::string gameDir = tmp.filePath(QStringLiteral("game")).toStdString();

    // The IRC client the game links to on OK; it acknowledges every line on receipt.
    testsupport::StandinIrc irc(
        QStringLiteral("mIRC"),
        gwlink::LinkNamespace{runtime + QStringLiteral("/gridwick-link"), true});
    QString why;
    if (!irc.start(&why))
        die("the stand-in IRC client cannot serve: " + why.toStdString());

    // Warm-up, not counted: the page cache, and the game's first GRW.DAT.
    runOnce(empty, emptyDir, runtimeDir);
    runOnce(text, textDir, runtimeDir);
    runOnce(dialog, gameDir, runtimeDir);
    runOnce(ok, gameDir, runtimeDir);
    if (!QFile::exists(tmp.filePath(QStringLiteral("game/GRW.DAT"))))
        die("the game wrote no GRW.DAT");
    const int linesPerOk = irc.lineCount();

    std::vector<std::int64_t> emptyShown, emptyApp, textShown, gameShown, gameApp, okToMain;
    std::vector<std::int64_t> toWindow, windowToDialog, dialogToShown;
    std::vector<long> emptyKb, textKb, gameKb, mainKb;
    for (int r = 0; r < rounds; ++r) {
        const Run e = runOnce(empty, emptyDir, runtimeDir);
        emptyShown.push_back(stampOf(e, "shown", empty));
        emptyApp.push_back(stampOf(e, "app", empty));
        emptyKb.push_back(e.maxRssKb);

        const Run t = runOnce(text, textDir, runtimeDir);
        textShown.push_back(stampOf(t, "shown", text));
        textKb.push_back(t.maxRssKb);

        const Run d = runOnce(dialog, gameDir, runtimeDir);
        gameShown.push_back(stampOf(d, "shown", dialog));
        gameApp.push_back(stampOf(d, "app", dialog));
        toWindow.push_back(stampOf(d, "window", dialog) - stampOf(d, "app", dialog));
        windowToDialog.push_back(stampOf(d, "dialog", dialog) - stampOf(d, "window", dialog));
        dialogToShown.push_back(stampOf(d, "shown", dialog) - stampOf(d, "dialog", dialog));
        gameKb.push_back(d.maxRssKb);

        const Run o = runOnce(ok, gameDir, runtimeDir);
        okToMain.push_back(stampOf(o, "main", ok) - stampOf(o, "ok", ok));
        mainKb.push_back(o.maxRssKb);
    }
    // The link step's two lines reached the stand-in in every OK run.
    if (irc.lineCount() != linesPerOk * (rounds + 1))
        die("the stand-in IRC client got " + std::to_string(irc.lineCount()) +
            " command lines, not " + std::to_string(linesPerOk * (rounds + 1)));

    const auto es = benchstats::summarize(emptyShown);
    const auto ea = benchstats::summarize(emptyApp);
    const auto ts = benchstats::summarize(textShown);
    const auto gs = benchstats::summarize(gameShown);
    const auto ga = benchstats::summarize(gameApp);
    const auto om = benchstats::summarize(okToMain);
    std::printf("bench_startup: %d rounds, offscreen, medians (p99 in brackets)\n", rounds);
    std::printf("  empty-qt: window shown %.1f ms (%.1f); of it, to QApplication %.1f ms\n",
                ms(es.medianUs), ms(es.p99Us), ms(ea.medianUs));
    std::printf("  gridwick: start-up dialog shown %.1f ms (%.1f); of it, to QApplication "
                "%.1f ms\n",
                ms(gs.medianUs), ms(gs.p99Us), ms(ga.medianUs));
    std::printf("    then to the main window's constructor %.1f ms, building it and reading "
                "GRW.DAT %.1f ms, the dialog built and painted %.1f ms\n",
                ms(benchstats::summarize(toWindow).medianUs),
                ms(benchstats::summarize(windowToDialog).medianUs),
                ms(benchstats::summarize(dialogToShown).medianUs));
    std::printf("startup gridwick/empty-qt ratio: %.2f\n", gs.medianUs / es.medianUs);
    std::printf("  text-qt (a label and a button): window shown %.1f ms (%.1f); "
                "gridwick/text-qt %.2f\n",
                ms(ts.medianUs), ms(ts.p99Us), gs.medianUs / ts.medianUs);
    std::printf("startup OK to main window shown: %.1f ms (%.1f)\n", ms(om.medianUs), ms(om.p99Us));
    const double eKb = medianKb(emptyKb), tKb = medianKb(textKb), gKb = medianKb(gameKb),
                 mKb = medianKb(mainKb);
    std::printf("  peak memory (ru_maxrss): empty-qt %.1f MiB, text-qt %.1f MiB, gridwick to the "
                "dialog %.1f MiB, to the main window %.1f MiB\n",
                eKb / 1024, tKb / 1024, gKb / 1024, mKb / 1024);
    std::printf("startup memory gridwick/empty-qt ratio: %.2f\n", gKb / eKb);
    irc.stop();
    return 0;
}
