#pragma once

#include <functional>
#include <optional>

class MainWindow;

// The whole program as gridwick runs it: the quit signals caught, Qt handed the program name
// alone, 96 dpi, the real seam, the main window, start-up, the event loop. Returns the
// program's exit status (1 when start-up ended it).
//
// A build for tests or benchmarks composes the very same program and adds to it through
// beforeStartup, which runs once the main window is built and before start-up (a control
// channel, stamps). What it creates must be parented to the window; a non-zero return ends the
// program at once with that status.
int runGame(char *programName, const std::function<int(MainWindow &)> &beforeStartup = {});

// "gridwick --help" and "gridwick --version" (or "-h"), as the one argument: the text goes to
// stdout and the returned status ends the program, before anything of Qt's is made, so no
// window and no display is needed. Nothing otherwise: every other argument, Qt's own included,
// is ignored, as the game takes none.
std::optional<int> answerHelpOrVersion(int argc, char *argv[]);
