// gridwick-setup: the set-up window of IRC Gridwick, which gridwick-launch opens (see the top
// of data/gridwick-launch), and the launcher's message boxes.
//
//     gridwick-setup --folder DIR     the set-up window for the data folder DIR; once what it
//                                     tried works, the options of gridwick-irc on stdout, one
//                                     argument per line, and status 0; status 1 when closed
//     gridwick-setup --message TEXT   a box with TEXT and OK
#include "link/quit_signals.h"
#include "setup/setup_window.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMessageBox>

#include <cstdio>
#include <cstring>

#ifndef GRIDWICK_VERSION
#define GRIDWICK_VERSION "0"
#endif

namespace {

const char kUsage[] = "Usage: gridwick-setup --folder DIR\n"
                      "  or:  gridwick-setup --message TEXT\n";

const char kHelp[] =
    "\n"
    "The set-up window of IRC Gridwick, which \"gridwick-launch --setup\" opens, and which\n"
    "the menu entry opens while nothing is set up. It asks for the IRC server and port\n"
    "(with well-known networks to choose from), TLS, the nick, and optionally a server\n"
    "password and a SASL login, and tries them with gridwick-irc itself, showing each step\n"
    "and, when they fail, what the server said.\n"
    "\n"
    "  --folder DIR    the game's data folder: its companion.args fills the form in, and the\n"
    "                  passwords go into DIR/server.pass and DIR/sasl.pass (mode 0600)\n"
    "  --message TEXT  show TEXT in a box with an OK button (the launcher's messages)\n"
    "  --help          this text\n"
    "  --version       the version\n"
    "\n"
    "Once what it tried works, it prints the options of gridwick-irc on stdout, one\n"
    "argument per line, and exits with status 0; gridwick-launch then starts gridwick-irc\n"
    "with them, saves them in companion.args once it has registered, and starts the game.\n"
    "Closed or cancelled, it exits with status 1 and prints nothing.\n";

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("gridwick-setup " GRIDWICK_VERSION "\n", stdout);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    const bool message = argc == 3 && std::strcmp(argv[1], "--message") == 0;
    const bool folder = argc == 3 && std::strcmp(argv[1], "--folder") == 0;
    if (!message && !folder) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const QString value = QString::fromLocal8Bit(argv[2]);

    // Before the application object starts its threads.
    platform::QuitSignals quitSignals;
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("gridwick")));

    if (message) {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("IRC Gridwick"), value,
                        QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        quitSignals.watch([&box](int) { box.reject(); }, [](int) { std::_Exit(1); });
        box.exec();
        return 0;
    }

    const QString gridwickIrc =
        QCoreApplication::applicationDirPath() + QStringLiteral("/gridwick-irc");
    SetupWindow window(QDir(value).absolutePath(), gridwickIrc);
    // A signal closes it as Cancel does: a try under way is stopped first, so no client is
    // left on IRC.
    quitSignals.watch([&window](int) { window.reject(); }, [](int) { std::_Exit(1); });
    window.show();
    if (window.exec() != QDialog::Accepted)
        return 1;
    QByteArray out;
    for (const QString &arg : window.options())
        out += arg.toUtf8() + '\n';
    if (std::fwrite(out.constData(), 1, size_t(out.size()), stdout) != size_t(out.size()) ||
        std::fflush(stdout) != 0)
        return 1;
    return 0;
}
