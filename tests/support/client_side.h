#pragma once

#include "support/standin_game.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace testsupport {

// One player on an IRC client with the game's script: the client in a temporary home of its
// own, beside a stand-in game in a login scope of their own, as the live tests and the
// benchmarks of the scripts drive and read it. Each client's side (WeechatSide, IrssiSide,
// HexchatSide) says how its client starts, takes a command and shows what it says.
class ClientSide
{
public:
    virtual ~ClientSide() = default;
    ClientSide(const ClientSide &) = delete;
    ClientSide &operator=(const ClientSide &) = delete;

    // The stand-in game (unless the side's options leave it to the test), then the client,
    // which connects to the server at port.
    virtual bool start(quint16 port, QString *error) = 0;
    virtual bool isRunning() const = 0;
    // One command typed into the client, on the game's network.
    virtual bool command(const QString &line) = 0;
    // Waits (running the event loop) until the client has shown text (its script's status
    // lines included).
    virtual bool waitForShown(const QString &text, int timeoutMs) = 0;
    // Everything the client has shown so far.
    virtual QString shown() = 0;

    // Runs "/gridwick status" and returns its lines once they are all shown.
    QStringList status(int timeoutMs = 20000);
    // The same lines as one text, to look for a part of one.
    QString statusText() { return status().join(QLatin1Char('\n')); }

    StandinGame &standinGame() { return game; }
    QString home() const { return m_home.path(); }

    LinkScope scope;
    StandinGame game;

protected:
    // The temporary home is QDir::tempPath()/homeName-XXXXXX.
    explicit ClientSide(const QString &homeName);
    // Everything the client has written where the script's status lines go.
    virtual QString statusLog() const = 0;
    // Waits (running the event loop) until log() holds text count times.
    static bool waitForCount(const std::function<QString()> &log, const QString &text,
                             int timeoutMs, int count);

    QTemporaryDir m_home;
};

// The text of a file (UTF-8), empty when it cannot be read.
QString readText(const QString &path);
// Whether a module of a client is installed: relative under /usr/lib, or under
// /usr/lib/ARCH for any ARCH.
bool clientModuleInstalled(const QString &relative);

} // namespace testsupport
