#pragma once

#include <QString>

#include <functional>

class MainWindow;

// What start-up hands to subsystems that come later: each runs at its step when set.
struct StartupHooks
{
    // Step 4: applies the five colour settings to the window.
    std::function<void()> ApplyColorSettings;
    // Step 6: the session starts closed.
    std::function<void()> resetSessionState;
};

enum class StartupOutcome
{
    Shown, // the main window is visible and the program runs
    Ended, // the program was told to end (the seam's endProgram); nothing more may run
};

// The load of frmMAIN. Serves the receive buffers and removes stale temporaries of killed
// saves (removeStaleTemporaries), then: 1 LoadSettings; 2 the board-only
// layout when BoardOnly is 1; 3 topmost when AlwaysOnTop is 1; 4 ApplyColorSettings; 5 the
// start-up dialog, modally; 6 the session closed; then the window is shown. When the settings
// cannot be read the defaults are written and the sequence starts again, once. A second game
// in this login, or defaults that cannot be written or read back, end the program with a box
// that says so and a non-zero status; the main window is never shown then.
StartupOutcome runStartup(MainWindow &window, const StartupHooks &hooks = {});

// The texts of the boxes that end a failed start-up.
namespace startuptext {
QString alreadyRunning();
QString cannotServe(const QString &why);
QString settingsUnusable(const QString &folder);
QString title();
} // namespace startuptext
