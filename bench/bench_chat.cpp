// bench_chat: whether a chat line costs the same however long the transcript has grown.
//
// 100,000 received lines go through the dispatcher into a shown main window (offscreen): each
// is written into receive buffer 1 as the IRC client would (NICK1, KEY1, then DATA1, whose
// change runs the dispatcher), so each costs the MESSAGE branch, the transcript's append, the
// log line, the buffer clearing and the scroll, and then the event loop handles what the line
// left pending (layout, paint) before the next one comes. Before the run the window shows and
// empties 500 lines, so that the first lines measured do not pay for the first paint.
//
// The headline "chat append last/first ratio" is the time of the last 1,000 lines over the
// time of the first 1,000 (goal: at most 1.5). For comparison, the cost of setting the whole
// text again to its old text plus one line at the end of the run. Peak memory is the process's
// high-water mark (VmHWM). Options: --lines N (100000), --block N (1000).

#include "bench_stats.h"

#include "app/main_window.h"
#include "platform/seam.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace {

using benchstats::Clock;

[[noreturn]] void die(const char *why)
{
    std::fprintf(stderr, "bench_chat: %s\n", why);
    std::exit(1);
}

// The process's peak resident memory in KiB, or -1.
long peakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

QString lineText(int i)
{
    return QStringLiteral("shall we play another one? best of three, you start #") +
           QString::number(i);
}

void receive(MainWindow &window, int i)
{
    ReceiveBuffers &buffers = window.receiveBuffers();
    buffers.setNick(1, QStringLiteral("bob"));
    buffers.setKey(1, QStringLiteral("MESSAGE"));
    buffers.setData(1, lineText(i));
}

double sumMs(const std::vector<std::int64_t> &ns, std::size_t begin, std::size_t end)
{
    return double(std::accumulate(ns.begin() + std::ptrdiff_t(begin),
                                  ns.begin() + std::ptrdiff_t(end), std::int64_t(0))) /
           1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int lines = 100000;
    int block = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (qstrcmp(argv[i], "--lines") == 0)
            lines = std::atoi(argv[i + 1]);
        else if (qstrcmp(argv[i], "--block") == 0)
            block = std::atoi(argv[i + 1]);
        else
            die("options: --lines N --block N");
    }
    if (block < 1 || lines < 2 * block)
        die("--lines must be at least twice --block");
    QApplication::setAttribute(Qt::AA_Use96Dpi);
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);

    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        die("no temporary folder");

    QtUiSeam seam;
    MainWindow window(seam);
    window.sessionState().setPeerNick(QStringLiteral("bob"));
    window.show();
    QCoreApplication::processEvents();
    for (int i = 0; i < 500; ++i) {
        receive(window, -1 - i);
        QCoreApplication::processEvents();
    }
    window.CHATLOG()->clear();
    QCoreApplication::processEvents();
    const long peakBefore = peakKiB();

    std::vector<std::int64_t> ns;
    ns.reserve(std::size_t(lines));
    for (int i = 0; i < lines; ++i) {
        const auto start = Clock::now();
        receive(window, i);
        QCoreApplication::processEvents();
        ns.push_back(benchstats::nanosecondsSince(start));
    }
    if (window.CHATLOG()->blockCount() != lines + 1)
        die("the transcript does not hold every line");
    if (!window.receiveBuffers().data(1).isEmpty())
        die("a line stayed in its buffer");

    const long peakAfter = peakKiB();

    // What the text costs when it is rebuilt: old text plus one line, set as a whole.
    std::vector<std::int64_t> rebuildNs;
    QPlainTextEdit probe;
    probe.setPlainText(window.CHATLOG()->toPlainText());
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        probe.setPlainText(probe.toPlainText() + QStringLiteral("bob> rebuilt \n"));
        rebuildNs.push_back(benchstats::nanosecondsSince(start));
    }

    const std::size_t n = ns.size();
    const std::size_t b = std::size_t(block);
    const double first = sumMs(ns, 0, b);
    const double last = sumMs(ns, n - b, n);
    const benchstats::Summary firstSummary = benchstats::summarize(
        std::vector<std::int64_t>(ns.begin(), ns.begin() + std::ptrdiff_t(b)));
    const benchstats::Summary lastSummary =
        benchstats::summarize(std::vector<std::int64_t>(ns.end() - std::ptrdiff_t(b), ns.end()));
    const double totalMs = sumMs(ns, 0, n);

    std::printf("lines: %zu received through the dispatcher into a shown window\n", n);
    std::printf("first %zu lines: %.1f ms (median %.1f us, p99 %.1f us)\n", b, first,
                firstSummary.medianUs, firstSummary.p99Us);
    std::printf("last %zu lines:  %.1f ms (median %.1f us, p99 %.1f us)\n", b, last,
                lastSummary.medianUs, lastSummary.p99Us);
    std::printf("all lines: %.1f s\n", totalMs / 1000.0);
    std::printf(
        "text rebuilt at %zu lines instead (not counted in the peak): median %.1f ms per line\n", n,
        benchstats::summarize(rebuildNs).medianUs / 1000.0);
    std::printf("peak memory: %.1f MB (%.1f MB before the lines)\n", double(peakAfter) / 1024.0,
                double(peakBefore) / 1024.0);
    std::printf("chat append last/first ratio: %.2f\n", last / first);
    return 0;
}
