#pragma once

#include "link/link_client.h"
#include "link/link_namespace.h"

#include <QMutex>
#include <QProcess>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWaitCondition>

#include <atomic>
#include <memory>

class QThread;

namespace testsupport {

// A login scope of its own for one game and its IRC client: a private folder that the child
// processes get as XDG_RUNTIME_DIR, so that two pairs in one test never see each other's
// services.
class LinkScope
{
public:
    LinkScope();
    QString runtimeDir() const { return m_dir.path(); }
    gwlink::LinkNamespace linkNamespace() const;

private:
    QTemporaryDir m_dir;
};

// One message as it reached a receive buffer: NICKn and KEYn as they stood when DATAn came.
struct Delivered
{
    int buffer = 0;
    QString nick;
    QString key;
    QString data;

    friend bool operator==(const Delivered &, const Delivered &) = default;
};

// The data of each message, in order.
QStringList dataOf(const QList<Delivered> &messages);

class StandinBoard;

// Stands in for the game: serves "Grw32"/"BOARD" with the twelve receive-buffer items and
// records every poke. It runs on a thread of its own so that it can hold a DATAn handler
// open the way a modal box does (the ACK waits, other buffers are served meanwhile) while
// the test goes on. It also speaks to its IRC client's command topic as the game would.
class StandinGame
{
public:
    explicit StandinGame(const LinkScope &scope, QString commandService = QStringLiteral("mIRC"));
    ~StandinGame();
    StandinGame(const StandinGame &) = delete;
    StandinGame &operator=(const StandinGame &) = delete;

    bool start(QString *error);

    // Completed messages in the order their DATAn arrived.
    QList<Delivered> delivered() const;
    // Blocks this thread (no event loop) until at least count messages have arrived.
    bool waitForDelivered(qsizetype count, int timeoutMs);
    // The ones whose key is not NICK (the peer's messages).
    QList<Delivered> peerMessages() const;
    QList<Delivered> nickMessages() const;
    // "ITEM=TEXT" for every poke, in order.
    QStringList pokes() const;
    void clear();

    // From now on every DATAn handler stays open until released (newest first, as nested
    // modal boxes close).
    void setHolding(bool hold);
    int heldCount() const;
    // The buffer of the innermost held handler, 0 when none.
    int latestHeldBuffer() const;
    void releaseLatest();
    void releaseAll();
    // Closes the innermost held handler and then, once its ACK has gone, stops the game's
    // thread dead (no event loop, no conversation served), as the game is while it waits in
    // a synchronous call; waitFrozen() blocks until it is, unfreeze() lets it go on.
    void releaseLatestThenFreeze();
    // Stops the game's thread dead at its next turn of the event loop, where it is (a held
    // handler stays held); waitFrozen() blocks until it is. Called while frozen,
    // releaseLatestThenFreeze() then unfreeze() closes the held handler and freezes again
    // after its ACK, reading no other conversation in between.
    void freezeNow();
    bool waitFrozen(int timeoutMs);
    void unfreeze();

    // Pokes one command line into the IRC client's command topic and waits for its ACK.
    bool sendCommand(const QString &line, QString *error = nullptr);
    // True once the IRC client serves its command topic.
    bool commandTopicUp();

private:
    friend class StandinBoard;
    gwlink::LinkNamespace m_ns;
    QString m_commandService;
    QThread *m_thread = nullptr;
    StandinBoard *m_board = nullptr;
    gwlink::LinkClient m_command;

    mutable QMutex m_mutex;
    QWaitCondition m_arrived;
    QList<Delivered> m_delivered;
    QStringList m_pokes;
    QList<int> m_heldBuffers; // guarded by m_mutex, innermost last
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_freezeAfterRelease{false};
    std::atomic<bool> m_frozen{false};
    QSemaphore m_frozenSignal;
    QSemaphore m_thaw;
};

// One gridwick-irc child process in a login scope.
class CompanionProcess
{
public:
    explicit CompanionProcess(const LinkScope &scope);
    ~CompanionProcess();
    CompanionProcess(const CompanionProcess &) = delete;
    CompanionProcess &operator=(const CompanionProcess &) = delete;

    // Another build of gridwick-irc in the same bin folder (a benchmark's stamping build);
    // before start().
    void setProgram(const QString &name) { m_program = name; }
    // Extra environment entries (e.g. a password variable) on top of a clean copy of ours.
    void start(const QStringList &args, const QStringList &extraEnv = {});
    // All it has written to stderr so far.
    QString errText();
    int errCount(const QString &text);
    bool isRunning() const;
    // SIGTERM, wait for the exit; the exit code, or -1 when it crashed or hung.
    int stop();
    QProcess &process() { return *m_process; }

private:
    QString m_runtimeDir;
    QString m_program = QStringLiteral("gridwick-irc");
    std::unique_ptr<QProcess> m_process;
    QByteArray m_err;
};

// One player's side: a login scope, a stand-in game and its gridwick-irc.
struct IrcPlayer
{
    explicit IrcPlayer(QString playerNick) : nick(std::move(playerNick)), game(scope), irc(scope) {}

    // The game first, so that the NICK answer after registration finds it.
    bool start(const QString &server, const QStringList &extraArgs, QString *error,
               const QStringList &extraEnv = {});
    // The two command lines of one message, as the game sends them.
    bool sendMessage(const QString &peer, const QString &key, const QString &data,
                     QString *error = nullptr);
    bool registered() { return irc.errText().contains(QStringLiteral("registered as ") + nick); }

    QString nick;
    LinkScope scope;
    StandinGame game;
    CompanionProcess irc;
};

// Pacing out of the way, for tests that are not about it.
QStringList fastPacing();

} // namespace testsupport
