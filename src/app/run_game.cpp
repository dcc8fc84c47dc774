#include "app/run_game.h"

#include "app/main_window.h"
#include "app/startup.h"
#include "platform/focus_ring.h"
#include "platform/quit_signals.h"
#include "platform/seam.h"

#include <QApplication>

int runGame(char *programName, const std::function<int(MainWindow &)> &beforeStartup)
{
    // Before the application object starts its threads (MainWindow::watchQuitSignals).
    platform::QuitSignals quitSignals;
    // The game takes no command-line arguments: Qt is handed the program name alone, so that
    // nothing on the command line can change what it does.
    int qtArgc = 1;
    char *qtArgv[] = {programName, nullptr};
    // Layouts are in twips at 15 to the pixel and fonts in points: both at 96 dpi.
    QApplication::setAttribute(Qt::AA_Use96Dpi);
    QApplication app(qtArgc, qtArgv);
    // The focus ring of every window, for whoever moves the focus by keyboard.
    platform::FocusRings focusRings;
    app.installEventFilter(&focusRings);

    QtUiSeam seam;
    MainWindow frmMAIN(seam);
    frmMAIN.watchQuitSignals(quitSignals);
    if (beforeStartup) {
        if (const int status = beforeStartup(frmMAIN); status != 0)
            return status;
    }
    if (runStartup(frmMAIN, frmMAIN.startupHooks()) != StartupOutcome::Shown)
        return 1;
    return app.exec();
}
