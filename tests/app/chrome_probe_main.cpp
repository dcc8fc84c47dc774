// A window with the platform chrome, driven from stdin, for tst_window_chrome: prints its
// window id, then answers each command line with "ok" once the X server has done it.
//   hide | show | topmost 0 | topmost 1 | skip-taskbar
// Arguments: "dialog" or "main" (the chrome asked for), then "topmost-first" to make it
// topmost before the chrome is set.
#include "platform/topmost.h"
#include "platform/window_chrome.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// A round trip: every request made so far has been carried out.
void roundTrip()
{
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *c = x11->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QDialog window;
    window.setWindowTitle(QStringLiteral("Chrome Probe"));
    window.setFixedSize(200, 100);
    if (args.contains(QLatin1String("topmost-first")))
        platform::setTopmost(&window, true);
    if (args.value(0) == QLatin1String("main")) {
        platform::setMinimiseWithoutMaximise(&window);
    } else {
        platform::setTitleAndBorderOnly(&window);
        platform::keepOutOfTaskbar(&window);
    }
    window.show();
    roundTrip();
    std::printf("%llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            QCoreApplication::quit();
            return;
        }
        if (line == "hide")
            window.hide();
        else if (line == "show")
            window.show();
        else if (line == "topmost 1" || line == "topmost 0")
            platform::setTopmost(&window, line == "topmost 1");
        else if (line == "skip-taskbar")
            platform::keepOutOfTaskbar(&window);
        roundTrip();
        std::printf("ok\n");
        std::fflush(stdout);
    });
    return app.exec();
}
