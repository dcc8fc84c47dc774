// bench_log: how long "View Log" takes on a large log until the viewer shows the start of the
// file and answers input, against reading the same file into one string, in the same run.
//
// The log is 1,000,000 lines (about 50 MB) of session and chat lines, generated in a temporary
// folder that is the working folder of the run. Each round:
//
//   read     the file read whole into one QString (QFile::readAll, then UTF-8 decoding): the
//            least any viewer that shows the file at once must do
//   viewer   from the click of MNU_VIEWLOG until txtLOG has painted and has handled a key press
//            posted right after the click (input answered)
//   whole    from the click until the last piece of the file is in txtLOG
//   pause    the longest time a 5 ms timer waited for the event loop while the rest loaded
//
// The headline "log viewer/read ratio" is the median viewer time over the median read time.
// Runs offscreen. Options: --lines N (1000000), --rounds N (5).

#include "bench_stats.h"

#include "app/main_window.h"
#include "platform/seam.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

using benchstats::Clock;

[[noreturn]] void die(const char *why)
{
    std::fprintf(stderr, "bench_log: %s\n", why);
    std::exit(1);
}

qint64 writeLog(const QString &path, int lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        die("cannot write the log");
    QByteArray block;
    for (int i = 0; i < lines; ++i) {
        switch (i % 4) {
        case 0:
            block += "Session Started With bob_" + QByteArray::number(i) + " At: 3/7/01 9:05:02 AM";
            break;
        case 1:
            block +=
                "alice>shall we play another one, \"best of three\"? #" + QByteArray::number(i);
            break;
        case 2:
            block += "bob>sure, you start: X goes first this time " + QByteArray::number(i);
            break;
        default:
            block += "Session Ended At: 3/7/01 10:17:45 PM";
            break;
        }
        block += "\r\n";
        if (block.size() > (1 << 20)) {
            file.write(block);
            block.clear();
        }
    }
    file.write(block);
    return file.size();
}

// Sees the first paint of txtLOG's viewport and the posted key press.
class Watch : public QObject
{
public:
    bool painted = false;
    bool keyHandled = false;
    QEventLoop *loop = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        else if (event->type() == QEvent::KeyPress)
            keyHandled = true;
        if (painted && keyHandled && loop)
            loop->quit();
        return QObject::eventFilter(watched, event);
    }
};

double ms(std::int64_t ns)
{
    return double(ns) / 1e6;
}

double median(std::vector<std::int64_t> v)
{
    return benchstats::summarize(std::move(v)).medianUs / 1000.0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int lines = 1000000;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (qstrcmp(argv[i], "--lines") == 0)
            lines = std::atoi(argv[i + 1]);
        else if (qstrcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else
            die("options: --lines N --rounds N");
    }
    QApplication::setAttribute(Qt::AA_Use96Dpi);
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);

    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        die("no temporary folder");
    const qint64 bytes = writeLog(QStringLiteral("GRWLOG.TXT"), lines);
    std::printf("log: %d lines, %.1f MB\n", lines, double(bytes) / 1e6);

    QtUiSeam seam;
    MainWindow window(seam);
    std::vector<std::int64_t> readNs, firstNs, wholeNs, pauseNs;
    for (int round = 0; round < rounds; ++round) {
        {
            const auto start = Clock::now();
            QFile file(QStringLiteral("GRWLOG.TXT"));
            if (!file.open(QIODevice::ReadOnly))
                die("cannot read the log");
            const QString text = QString::fromUtf8(file.readAll());
            readNs.push_back(benchstats::nanosecondsSince(start));
            if (text.size() < bytes / 2)
                die("short read");
        }

        QEventLoop loop;
        Watch watch;
        const auto start = Clock::now();
        window.menus().MNU_VIEWLOG->trigger();
        chat::LogViewer *viewer = window.logViewer().viewer();
        if (!viewer)
            die("View Log opened nothing");
        QPlainTextEdit *txtLOG = viewer->txtLOG();
        txtLOG->installEventFilter(&watch);
        txtLOG->viewport()->installEventFilter(&watch);
        watch.loop = &loop;
        QCoreApplication::postEvent(txtLOG,
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
        if (!(watch.painted && watch.keyHandled))
            loop.exec();
        firstNs.push_back(benchstats::nanosecondsSince(start));
        watch.loop = nullptr;

        // The longest wait of a 5 ms timer while the rest loads.
        std::int64_t longest = 0;
        auto last = Clock::now();
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, benchstats::nanosecondsSince(last));
            last = Clock::now();
        });
        ticker.start();
        if (!viewer->isFullyLoaded()) {
            QObject::connect(viewer, &chat::LogViewer::fullyLoaded, &loop, &QEventLoop::quit);
            loop.exec();
        }
        wholeNs.push_back(benchstats::nanosecondsSince(start));
        ticker.stop();
        pauseNs.push_back(longest);
        if (txtLOG->document()->blockCount() != lines + 1)
            die("the viewer does not hold every line");

        viewer->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::printf("round %d: read %.1f ms, viewer %.1f ms, whole %.0f ms, pause %.1f ms\n",
                    round + 1, ms(readNs.back()), ms(firstNs.back()), ms(wholeNs.back()),
                    ms(pauseNs.back()));
    }
    const double read = median(readNs);
    const double first = median(firstNs);
    std::printf("read into one string: %.1f ms (median of %d)\n", read, rounds);
    std::printf("viewer shows the start and answers input: %.1f ms (median)\n", first);
    std::printf("whole file loaded: %.0f ms (median); longest pause for input meanwhile: %.1f ms "
                "(median)\n",
                median(wholeNs), median(pauseNs));
    std::printf("log viewer/read ratio: %.2f\n", first / read);
    return 0;
}
