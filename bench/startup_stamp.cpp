// Linked only into the benchmark builds of bench_startup (the game's own main.cpp, or the empty
// window program): writes to stderr, as "stamp NAME NANOSECONDS" on the monotonic clock, the
// moments the benchmark measures, then ends the process the way the game ends (_exit).
//
//   app     QApplication constructed (what precedes it is loading and linking)
//   shown   the first paint of the first window of class GRIDWICK_STAMP_WINDOW
// With GRIDWICK_STAMP_PHASES, also where the game's start-up spends that time:
//   window  the first event sent to the main window as its own class (its constructor has
//           begun adding children)
//   dialog  the first event sent to the start-up dialog (the main window is built, the
//           settings read, and the dialog's constructor has begun)
// With GRIDWICK_STAMP_CLICK_OK, instead of ending at "shown" it clicks the start-up dialog's
// OK once the event loop is free, and goes on:
//   ok      just before the click
//   main    the first paint of the main window
#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <unistd.h>

#ifndef GRIDWICK_STAMP_WINDOW
#error "GRIDWICK_STAMP_WINDOW names the class of the window whose first paint is 'shown'"
#endif

namespace {

void stamp(const char *name)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::fprintf(stderr, "stamp %s %lld\n", name, static_cast<long long>(ns));
    std::fflush(stderr);
}

[[noreturn]] void finish()
{
    std::fflush(stderr);
    ::_exit(0);
}

class Stamper : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
#ifdef GRIDWICK_STAMP_PHASES
        if (!m_window && watched->inherits("MainWindow")) {
            m_window = true;
            stamp("window");
        }
        if (!m_dialog && watched->inherits("StartupDialog")) {
            m_dialog = true;
            stamp("dialog");
        }
#endif
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (!widget->isWindow())
            return false;
        if (!m_shown && widget->inherits(GRIDWICK_STAMP_WINDOW)) {
            m_shown = true;
            stamp("shown");
#ifdef GRIDWICK_STAMP_CLICK_OK
            auto *ok = widget->findChild<QPushButton *>(QStringLiteral("btnOK"));
            if (!ok) {
                std::fprintf(stderr, "stamp: no btnOK in the start-up dialog\n");
                ::_exit(3);
            }
            // After this paint, from the event loop, as a user's click comes.
            QTimer::singleShot(0, ok, [ok] {
                stamp("ok");
                ok->click();
            });
#else
            finish();
#endif
        }
#ifdef GRIDWICK_STAMP_CLICK_OK
        else if (m_shown && widget->inherits("MainWindow")) {
            stamp("main");
            finish();
        }
#endif
        return false;
    }

private:
    bool m_shown = false;
#ifdef GRIDWICK_STAMP_PHASES
    bool m_window = false;
    bool m_dialog = false;
#endif
};

void installStamper()
{
    stamp("app");
    qApp->installEventFilter(new Stamper(qApp));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installStamper)
