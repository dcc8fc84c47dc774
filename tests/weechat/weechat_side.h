#pragma once

#include "support/client_side.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace testsupport {

// One player on WeeChat: a headless WeeChat in a temporary home with the game's script in its
// autoload folder, a stand-in game beside it in a login scope of their own, and WeeChat's own
// FIFO and log files to drive it and to read what its buffers show.
class WeechatSide : public ClientSide
{
public:
    struct Options
    {
        QString nick = QStringLiteral("bob");
        // WeeChat's anti-flood for its high-priority queue, in seconds (its default is 2).
        int antiFloodSeconds = 0;
    };

    WeechatSide();
    explicit WeechatSide(Options options);
    ~WeechatSide() override;

    // Empty when weechat-headless and its Python plugin are installed; otherwise why not.
    static QString missing();

    // The game, then WeeChat, which connects to the server at port (server "gw").
    bool start(quint16 port, QString *error) override;
    void stop();
    bool isRunning() const override;

    // One command through WeeChat's FIFO, run on its core buffer or the named one
    // ("irc.server.gw").
    bool run(const QString &line, QString *error = nullptr, const QString &buffer = {});
    // On the game's server buffer.
    bool command(const QString &line) override
    {
        return run(line, nullptr, QStringLiteral("irc.server.gw"));
    }
    // Everything in WeeChat's log files so far (all buffers), and one buffer's.
    QString logs() const;
    QString log(const QString &bufferFile) const;
    // Waits (running the event loop) until the logs hold text `count` times.
    bool waitForLog(const QString &text, int timeoutMs, int count = 1) const;

    bool waitForShown(const QString &text, int timeoutMs) override
    {
        return waitForLog(text, timeoutMs);
    }
    QString shown() override { return logs(); }

    QString nick() const { return m_options.nick; }

private:
    QString statusLog() const override { return log(QStringLiteral("core.weechat.weechatlog")); }
    QString fifoPath() const;

    Options m_options;
    std::unique_ptr<QProcess> m_process;
};

// The script under test, as the build assembled it.
QString weechatScriptPath();

} // namespace testsupport
