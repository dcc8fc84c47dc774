// gridwick-startup-probe: the game's own start-up, with a seam that writes what the user would
// see to stdout instead of showing it, so that a test can run it as another user. Lines:
//   BOX<TAB>title<TAB>text   a message box (returns at once)
//   END<TAB>status           the program ends, with that exit status
//   DIALOG                   the start-up dialog opened; the probe ends with status 3
//   SHOWN                    the main window was shown; the probe ends with status 0
#include "app/main_window.h"
#include "app/startup.h"
#include "bridge/startup_dialog.h"
#include "platform/seam.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

class PrintingSeam final : public UiSeam
{
public:
    void processPendingEvents() override { QCoreApplication::processEvents(); }
    void showMessage(const QString &text, const QString &title) override
    {
        say(QStringLiteral("BOX\t%1\t%2").arg(title, text));
    }
    int runModal(QDialog &dialog) override { return dialog.exec(); }
    void endProgram(int status) override
    {
        say(QStringLiteral("END\t%1").arg(status));
        _exit(status);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_Use96Dpi);
    QApplication app(argc, argv);
    PrintingSeam seam;
    MainWindow window(seam);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [] {
        if (qobject_cast<StartupDialog *>(QApplication::activeModalWidget())) {
            say(QStringLiteral("DIALOG"));
            _exit(3);
        }
    });
    watch.start(10);
    if (runStartup(window) == StartupOutcome::Shown)
        say(QStringLiteral("SHOWN"));
    return 0;
}
