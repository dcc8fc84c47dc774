// gridwick-screenshots DIR: renders the windows offscreen and writes them as PNG pictures:
// the main window as it looks at start-up, with the default colours (DIR/main.png) and in the board-only layout
// (DIR/board_only.png), the start-up dialog (DIR/startup.png), a palette window
// (DIR/palette.png), the About box (DIR/about.png), a help box (DIR/help.png), the main window
// after a few chat lines (DIR/chat.png), the main window after its colours have been set
// (DIR/recoloured.png), the board with the keyboard focus on its centre cell in the designed
// colours (DIR/focus.png), on a navy board (DIR/focus-navy.png) and with marks and background
// in one colour (DIR/focus-same-colour.png), and the set-up window as it opens with nothing
// saved (DIR/setup.png). A documentation tool; the game itself takes no arguments.
#include "app/main_window.h"
#include "appearance/palette_window.h"
#include "bridge/startup_dialog.h"
#include "platform/seam.h"
#include "setup/setup_window.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QTemporaryDir>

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

// Pictures each message box, as the program shows it, instead of waiting for its OK.
class PictureSeam final : public UiSeam
{
public:
    QString boxPath;
    bool boxSaved = false;

    void processPendingEvents() override { QCoreApplication::processEvents(); }
    void showMessage(const QString &text, const QString &title) override
    {
        QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok);
        boxSaved = save(box, boxPath);
    }
    // Nothing pictured here runs a dialog modally; should one, it waits like the game's.
    int runModal(QDialog &dialog) override { return dialog.exec(); }
    void endProgram(int status) override { std::exit(status); }
};

// A line from the peer, as the IRC client delivers it: NICK1, KEY1, then DATA1.
void receiveChat(MainWindow &window, const QString &text)
{
    ReceiveBuffers &buffers = window.receiveBuffers();
    buffers.setNick(1, window.sessionState().PeerNick());
    buffers.setKey(1, QStringLiteral("MESSAGE"));
    buffers.setData(1, text);
}

// The user types text into CHATSEND and presses Enter. With no IRC client the lines go
// nowhere; the transcript gets the line all the same.
void sendChat(MainWindow &window, const QString &text)
{
    window.CHATSEND()->setText(text);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(window.CHATSEND(), &enter);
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
    const QDir dir(QDir(args[1]).absolutePath());
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "gridwick-screenshots: cannot create %s\n", qPrintable(dir.path()));
        return 1;
    }

    // Nothing here links or serves; the one box shown is pictured, not waited on.
    PictureSeam seam;
    MainWindow window(seam);
    // As start-up leaves it: the default settings' colours applied (GRW.DAT's defaults).
    window.startupHooks().ApplyColorSettings();
    bool ok = save(window, dir.filePath(QStringLiteral("main.png")));
    window.enterBoardOnlyLayout();
    ok = save(window, dir.filePath(QStringLiteral("board_only.png"))) && ok;
    window.enterFullLayout();
    window.hide();

    StartupDialog dialog(window.bridgeLinks(), seam, &window);
    ok = save(dialog, dir.filePath(QStringLiteral("startup.png"))) && ok;
    dialog.hide();

    window.menus().MNU_BKCOLOR->trigger();
    if (appearance::PaletteWindow *palette =
            window.colorPalettes().window(appearance::ColorSetting::Back)) {
        ok = save(*palette, dir.filePath(QStringLiteral("palette.png"))) && ok;
        palette->close();
    }
    window.menus().MNU_ABOUT->trigger();
    if (QWidget *about = window.aboutBox().box()) {
        ok = save(*about, dir.filePath(QStringLiteral("about.png"))) && ok;
        about->close();
    }
    seam.boxPath = dir.filePath(QStringLiteral("help.png"));
    window.menus().MNU_HELPXOCOLOR->trigger();
    ok = seam.boxSaved && ok;

    // A few chat lines both ways; their log lines go to a scratch folder.
    {
        QTemporaryDir scratch;
        const QString cwd = QDir::currentPath();
        if (!scratch.isValid() || !QDir::setCurrent(scratch.path()))
            return 1;
        // A session with bob: chat is taken only from the partner of an open one.
        window.sessionState().setOwnNick(QStringLiteral("alice"));
        window.sessionState().setPeerNick(QStringLiteral("bob"));
        window.sessionState().setSessionOpen(true);
        receiveChat(window, QStringLiteral("hi alice, best of three?"));
        sendChat(window, QStringLiteral("sure, you start"));
        receiveChat(window, QStringLiteral("X in the middle then"));
        sendChat(window, QStringLiteral("grüße from Köln"));
        QDir::setCurrent(cwd);
    }
    ok = save(window, dir.filePath(QStringLiteral("chat.png"))) && ok;

    // A few marks on the board and every colour setting changed, applied as start-up does.
    window.cells()[0]->setText(QStringLiteral("X"));
    window.cells()[2]->setText(QStringLiteral("O"));
    window.cells()[7]->setText(QStringLiteral("X"));
    Settings &colours = window.settings();
    colours.BackColorIndex = 3;     // navy
    colours.ForeColorIndex = 15;    // white
    colours.FontColorIndex = 13;    // lime
    colours.FontBackColorIndex = 0; // black
    colours.MarkColorIndex = 14;    // yellow
    window.startupHooks().ApplyColorSettings();
    ok = save(window, dir.filePath(QStringLiteral("recoloured.png"))) && ok;
    window.hide();

    // The focus mark: a board with a few marks and the keyboard focus on its centre, moved
    // there by keys as a player would (Shift+Tab from CHATSEND, Right, Down).
    MainWindow board(seam);
    board.cells()[0]->showCaption(QStringLiteral("X"));
    board.cells()[4]->showCaption(QStringLiteral("O"));
    board.cells()[8]->showCaption(QStringLiteral("X"));
    board.show();
    board.activateWindow();
    QCoreApplication::processEvents();
    for (const auto &[key, modifiers] :
         {std::pair{Qt::Key_Backtab, Qt::ShiftModifier}, std::pair{Qt::Key_Right, Qt::NoModifier},
          std::pair{Qt::Key_Down, Qt::NoModifier}}) {
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        QCoreApplication::sendEvent(QApplication::focusWidget(), &press);
    }
    ok = save(*board.frameBOARD(), dir.filePath(QStringLiteral("focus.png"))) && ok;
    Settings &boardColours = board.settings();
    boardColours.BackColorIndex = 3;  // navy
    boardColours.ForeColorIndex = 15; // white
    boardColours.MarkColorIndex = 14; // yellow
    board.startupHooks().ApplyColorSettings();
    ok = save(*board.frameBOARD(), dir.filePath(QStringLiteral("focus-navy.png"))) && ok;
    boardColours.BackColorIndex = 12; // cyan
    boardColours.ForeColorIndex = 0;  // black
    boardColours.MarkColorIndex = 12; // cyan: the marks vanish, the focus mark stays
    board.startupHooks().ApplyColorSettings();
    ok = save(*board.frameBOARD(), dir.filePath(QStringLiteral("focus-same-colour.png"))) && ok;

    // The set-up window for an empty folder, with the nick a login named alice gets.
    {
        QTemporaryDir folder;
        qputenv("USER", "alice");
        SetupWindow setup(folder.path(), QString());
        ok = save(setup, dir.filePath(QStringLiteral("setup.png"))) && ok;
    }
    return ok ? 0 : 1;
}
