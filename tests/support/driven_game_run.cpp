/*
 * Wraps runGame with a callback that prepares the built window and then opens the control channel,
 * handing back 0 on success or 2 on failure.
 */
#include "support/driven_game_run.h"

#include "app/main_window.h"
#include "app/run_game.h"
#include "support/control_service.h"

#include <cstdio>

namespace testsupport {

int runDrivenGame(char *programName, const char *program,
                  const std::function<void(MainWindow &)> &addToWindow)
{
    return runGame(programName, [&](MainWindow &window) {
        // An empty std::function tests false, so the default argument skips this step.
        if (addToWindow)
            addToWindow(window);
        auto *control = new ControlService(window, &window);
        QString why;
        if (!control->listen(&why)) {
            std::fprintf(stderr, "%s: cannot serve the control channel: %s\n", program,
                         qPrintable(why));
            return 2;
        }
        return 0;
    });
}

} // namespace testsupport
