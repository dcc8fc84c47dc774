#include "app/startup.h"

#include "app/main_window.h"
#include "bridge/startup_dialog.h"
#include "link/link_namespace.h"
#include "platform/seam.h"

#include <QDir>

#include <unistd.h>

namespace startuptext {

QString title()
{
    return QStringLiteral("IRC Gridwick");
}

QString alreadyRunning()
{
    return QStringLiteral("IRC Gridwick is already running for this user. Only one game can "
                          "run at a time; this one ends now.");
}

QString cannotServe(const QString &why)
{
    return QStringLiteral("IRC Gridwick cannot start: it cannot offer its link to the IRC "
                          "client (%1).")
        .arg(why);
}

QString settingsUnusable(const QString &folder)
{
    return QStringLiteral("IRC Gridwick cannot start: its settings file GRW.DAT cannot be "
                          "written or read back in the folder %1.")
        .arg(folder);
}

} // namespace startuptext

namespace {

constexpr int kFailedStatus = 1;

// Steps 1 to 3; false when the settings cannot be read.
bool loadAndApplyWindowOptions(MainWindow &window)
{
    Settings &s = window.settings();
    if (!LoadSettings(s))
        return false;
    if (s.BoardOnly == 1)
        window.enterBoardOnlyLayout();
    if (s.AlwaysOnTop == 1) {
        window.setMainWindowTopmost(true);
        window.menus().MNU_ONTOP->setChecked(true);
    }
    return true;
}

bool stillServedElsewhere(const gwlink::LinkNamespace &ns)
{
    QString ignored;
    const int fd = gwlink::connectService(ns, ReceiveBuffers::kService, &ignored);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

StartupOutcome runStartup(MainWindow &window, const StartupHooks &hooks)
{
    UiSeam &seam = window.seam();

    // The receive buffers are served from the moment the window is loaded; a second game
    // stops here, before it touches the settings file.
    QString why;
    if (!window.receiveBuffers().serve(&why)) {
        const bool taken = stillServedElsewhere(window.linkNamespace());
        // The box runs the event loop, with nothing served yet; the program ends after it.
        seam.showMessage(taken ? startuptext::alreadyRunning() : startuptext::cannotServe(why),
                         startuptext::title());
        seam.endProgram(kFailedStatus);
        return StartupOutcome::Ended;
    }

    // What saves killed halfway left behind in earlier runs goes before this run saves.
    removeStaleTemporaries();

    if (!loadAndApplyWindowOptions(window)) {
        // The recovery path, taken once: the defaults replace whatever the file held, and the
        // sequence starts over by reading them back.
        window.settings() = Settings{};
        if (!SaveSettings(window.settings()) || !loadAndApplyWindowOptions(window)) {
            // Pokes may be handled while the box is open; nothing is read after it but the
            // end of the program.
            seam.showMessage(startuptext::settingsUnusable(QDir::currentPath()),
                             startuptext::title());
            seam.endProgram(kFailedStatus);
            return StartupOutcome::Ended;
        }
    }

    if (hooks.ApplyColorSettings)
        hooks.ApplyColorSettings();

    {
        // exec() nests the event loop: pokes into the receive buffers are dispatched while
        // the dialog is open. Start-up reads nothing after it but the dialog's result.
        StartupDialog frmDDES(window.bridgeLinks(), seam, &window);
        if (frmDDES.exec() != QDialog::Accepted) {
            // Only "Cancel" gets here, and only under a test seam whose endProgram returns.
            return StartupOutcome::Ended;
        }
    }

    if (hooks.resetSessionState)
        hooks.resetSessionState();

    window.show();
    return StartupOutcome::Shown;
}
