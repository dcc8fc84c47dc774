#pragma once

#include "support/client_side.h"
#include "xdrive/xdrive.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace testsupport {

// One player on HexChat: HexChat on a private Xvfb, in a temporary home with the game's plugin
// in its addons folder (as a user installs it), a stand-in game beside it in a login scope of
// their own. A test-only plugin (hexchat_control.py) beside it runs the commands a test appends
// to a file; what HexChat shows is read off its logs, one per tab.
//
// HexChat stops at a box when run as root, and the link checks the peer's uid: the test runs
// all of this as an ordinary user (testsupport::runAsOrdinaryUser).
class HexchatSide : public ClientSide
{
public:
    struct Options
    {
        QString nick = QStringLiteral("bob");
        // HexChat's own pacing of what it sends (net_throttle); off for the tests not about it.
        bool netThrottle = false;
        // Start the game first (false: a driven game takes its place).
        bool standinGame = true;
    };

    HexchatSide();
    explicit HexchatSide(Options options);
    ~HexchatSide() override;

    // Empty when HexChat with its Python plugin and Xvfb are installed; otherwise why not.
    static QString missing();

    // Xvfb, the stand-in game (unless Options::standinGame is false), then HexChat, which
    // connects to the server at port as the network "gw".
    bool start(quint16 port, QString *error) override;
    void stop();
    bool isRunning() const override;

    // One HexChat command, run in the server tab of the network "gw", or of `network`.
    bool command(const QString &line) override { return commandOn(line, QStringLiteral("gw")); }
    bool commandOn(const QString &line, const QString &network);
    // Everything HexChat logged so far (every tab), and the server tab of one network.
    QString logs() const;
    QString serverLog(const QString &network = QStringLiteral("gw")) const;
    bool waitForLog(const QString &text, int timeoutMs, int count = 1) const;
    // The control plugin's answer to "!ignores" or "!tabs".
    QString ask(const QString &question, int timeoutMs = 20000);

    QString configDir() const { return m_home.filePath(QStringLiteral(".config/hexchat")); }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }

    bool waitForShown(const QString &text, int timeoutMs) override
    {
        return waitForLog(text, timeoutMs);
    }
    QString shown() override { return logs(); }

private:
    QString statusLog() const override { return serverLog(); }

    Options m_options;
    xdrive::XSession m_x;
    std::unique_ptr<QProcess> m_process;
    int m_answers = 0;
};

// The plugin under test, as the build assembled it.
QString hexchatPluginPath();

// Tests that run HexChat start with this: as root (CI) the test runs itself again as nobody
// through setpriv and exits with that run's status; as anyone else it returns at once.
void runAsOrdinaryUser(int argc, char *argv[]);

} // namespace testsupport
