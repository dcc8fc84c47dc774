#include "app/run_game.h"

#include "app/main_window.h"
#include "app/startup.h"
#include "platform/focus_ring.h"
#include "link/quit_signals.h"
#include "platform/seam.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

#ifndef GRIDWICK_VERSION
#define GRIDWICK_VERSION "0"
#endif

std::optional<int> answerHelpOrVersion(int argc, char *argv[])
{
    if (argc != 2)
        return std::nullopt;
    const char *arg = argv[1];
    if (std::strcmp(arg, "--version") == 0) {
        std::fputs("gridwick " GRIDWICK_VERSION "\n", stdout);
        return 0;
    }
    if (std::strcmp(arg, "--help") != 0 && std::strcmp(arg, "-h") != 0)
        return std::nullopt;
    std::fputs(
        "Usage: gridwick\n"
        "  or:  gridwick --help | --version\n"
        "\n"
        "IRC Gridwick: noughts and crosses for two people on IRC, with a score and a chat\n"
        "beside the board. The game takes no options and ignores any other argument.\n"
        "\n"
        "It keeps its settings in GRW.DAT and its session log in GRWLOG.TXT in the working\n"
        "folder, and plays through an IRC client on the local link: gridwick-irc, or WeeChat\n"
        "with the game's script, named in its start-up box (\"mIRC\" by default).\n"
        "gridwick-launch, which the menu entry runs, starts gridwick-irc and the game in the\n"
        "game's own data folder.\n",
        stdout);
    return 0;
}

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
