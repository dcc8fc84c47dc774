// gridwick-driven: the real game, composed exactly as src/app/main.cpp composes it, plus the
// test-only control channel (control_service.h) through which an end-to-end test clicks,
// types and reads it. The channel is served before start-up runs, so that the test can click
// through the start-up dialog as well.
#include "app/main_window.h"
#include "app/startup.h"
#include "platform/quit_signals.h"
#include "platform/seam.h"
#include "support/control_service.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    Q_UNUSED(argc);
    // Before the application object starts its threads (MainWindow::watchQuitSignals).
    platform::QuitSignals quitSignals;
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QApplication::setAttribute(Qt::AA_Use96Dpi);
    QApplication app(qtArgc, qtArgv);

    QtUiSeam seam;
    MainWindow frmMAIN(seam);
    frmMAIN.watchQuitSignals(quitSignals);
    testsupport::ControlService control(frmMAIN);
    QString why;
    if (!control.listen(&why)) {
        std::fprintf(stderr, "gridwick-driven: cannot serve the control channel: %s\n",
                     qPrintable(why));
        return 2;
    }
    if (runStartup(frmMAIN, frmMAIN.startupHooks()) != StartupOutcome::Shown)
        return 1;
    return app.exec();
}
