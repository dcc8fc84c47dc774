// gridwick-screenshots DIR: renders the main window (full and board-only layout) and the
// start-up dialog offscreen, as they look at start-up, and writes them as DIR/main.png,
// DIR/board_only.png and DIR/startup.png. A documentation tool; the game itself takes no
// arguments.
#include "app/main_window.h"
#include "bridge/startup_dialog.h"
#include "platform/seam.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>

namespace {

bool save(QWidget &widget, const QString &path)
{
    widget.show();
    QCoreApplication::processEvents();
    if (!widget.grab().save(path, "PNG")) {
        std::fprintf(stderr, "gridwick-screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Rendered without a display, the same on every machine.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setAttribute(Qt::AA_Use96Dpi);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fputs("usage: gridwick-screenshots DIR\n", stderr);
        return 2;
    }
    const QDir dir(args[1]);
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "gridwick-screenshots: cannot create %s\n", qPrintable(dir.path()));
        return 1;
    }

    // Nothing here links, serves or shows a box; the seam is only there to be handed on.
    QtUiSeam seam;
    MainWindow window(seam);
    bool ok = save(window, dir.filePath(QStringLiteral("main.png")));
    window.enterBoardOnlyLayout();
    ok = save(window, dir.filePath(QStringLiteral("board_only.png"))) && ok;
    window.enterFullLayout();
    window.hide();

    StartupDialog dialog(window.bridgeLinks(), seam, &window);
    ok = save(dialog, dir.filePath(QStringLiteral("startup.png"))) && ok;
    return ok ? 0 : 1;
}
