#pragma once

#include "support/client_side.h"

#include <QString>
#include <QStringList>

namespace testsupport {

// One player on irssi: irssi in a private tmux server, in a temporary home with the game's
// script in its autorun folder (as a user installs it), a stand-in game beside it in a login
// scope of their own. Commands are typed into irssi's input line with tmux send-keys; what it
// shows is read off its real terminal screen with capture-pane, and off its logs (the status
// window's log and the autolog of every channel and query window).
class IrssiSide : public ClientSide
{
public:
    struct Options
    {
        QString nick = QStringLiteral("bob");
        // irssi's own flood settings: lines at once, then milliseconds per line (0: none).
        int cmdsMaxAtOnce = 5;
        int cmdQueueSpeedMs = 0;
        // Start the game first (false: the test starts it, or plays with a driven game).
        bool standinGame = true;
        // Where the script comes from: the source tree unless set.
        QString script;
    };

    IrssiSide();
    explicit IrssiSide(Options options);
    ~IrssiSide() override;

    // Empty when irssi with its Perl module and tmux are installed; otherwise why not.
    static QString missing();

    // The stand-in game (unless Options::standinGame is false), then irssi, which connects to
    // the server at port as the network "gw".
    bool start(quint16 port, QString *error) override;
    void stop();
    bool isRunning() const override;

    // One line typed into irssi's input line, then Enter.
    bool command(const QString &line) override;
    // The terminal screen of the active window, and its scroll-back, as tmux shows it.
    QString screen() const;
    // Everything logged so far: the status window and every window item's autolog.
    QString logs() const;
    QString statusLog() const override;
    // Waits (running the event loop) until the status log holds text `count` times.
    bool waitForStatus(const QString &text, int timeoutMs, int count = 1) const;

    bool waitForShown(const QString &text, int timeoutMs) override
    {
        return waitForStatus(text, timeoutMs);
    }
    QString shown() override { return screen() + logs(); }
    // The names of irssi's windows ("/window list"), read off the status log.
    QStringList windows(int timeoutMs = 20000);

    QString nick() const { return m_options.nick; }
    QString scriptPath() const;

private:
    QString statusLogPath() const;
    bool runTmux(const QStringList &args, QString *output = nullptr) const;

    Options m_options;
    bool m_started = false;
};

// The script under test, from the source tree.
QString irssiScriptPath();

} // namespace testsupport
