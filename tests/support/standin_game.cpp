/*
 * Runs a link server on its own thread in place of the game, and an IRC client as a child process
 * that shares its LinkScope. A poke enters StandinBoard::onPoked() on the game's thread, is
 * recorded under m_mutex, and a DATA poke wakes waitForDelivered() on the test's thread. The test
 * steers the board through queued calls; a frozen board serves no queue, so only the m_thaw
 * semaphore can let it go on.
 */
#include "support/standin_game.h"

#include "link/link_server.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>

#include <csignal>
#include <utility>

namespace testsupport {

LinkScope::LinkScope() : m_dir(QDir::tempPath() + QStringLiteral("/gw-scope-XXXXXX"))
{
    // Owner-only access is what the XDG rules ask of a folder used as XDG_RUNTIME_DIR.
    QFile::setPermissions(m_dir.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

gwlink::LinkNamespace LinkScope::linkNamespace() const
{
    return {m_dir.filePath(QStringLiteral("gridwick-link")), true};
}

// Lives on the game's thread; owns the link server there.
class StandinBoard : public QObject
{
public:
    explicit StandinBoard(StandinGame *game) : m_game(game) {}

    bool listen(QString *error)
    {
        // Created here and not in the constructor, which runs on the caller's thread before
        // moveToThread(); the server so belongs to the thread that serves it.
        m_server = new gwlink::LinkServer(QStringLiteral("Grw32"), QStringLiteral("BOARD"),
                                          m_game->m_ns, this);
        for (int n = 1; n <= 4; ++n) {
            m_server->addItem(QStringLiteral("NICK%1").arg(n));
            m_server->addItem(QStringLiteral("KEY%1").arg(n));
            m_server->addItem(QStringLiteral("DATA%1").arg(n));
        }
        connect(m_server, &gwlink::LinkServer::poked, this, &StandinBoard::onPoked);
        return m_server->listen(error);
    }

    void releaseLatest()
    {
        // quit() only asks a loop to end, and its entry stays until exec() returns. The released
        // flag makes a second call pass over that entry: with buffers 1 and 2 held, two quick
        // calls release 2, then 1.
        for (auto it = m_loops.rbegin(); it != m_loops.rend(); ++it) {
            if (!it->released) {
                it->released = true;
                it->loop->quit();
                return;
            }
        }
    }

    void releaseAll()
    {
        // Entries are not removed here; each onPoked() pops its own as the nested calls unwind.
        for (Held &h : m_loops) {
            h.released = true;
            h.loop->quit();
        }
    }

    // Blocks the game's thread until unfreeze().
    void freeze()
    {
        // Set before the signal, so that a test returning from waitFrozen() and calling unfreeze()
        // at once finds it true.
        m_game->m_frozen = true;
        m_game->m_frozenSignal.release();
        m_game->m_thaw.acquire();
    }

private:
    struct Held
    {
        QEventLoop *loop;
        int buffer;
        bool released;
    };

    void onPoked(const QString &item, const QString &text)
    {
        {
            QMutexLocker lock(&m_game->m_mutex);
            m_game->m_pokes << item + QLatin1Char('=') + text;
        }
        // NICKn and KEYn are only recorded; DATAn completes a message.
        if (!item.startsWith(QLatin1String("DATA")))
            return;
        const int n = item.mid(4).toInt();
        // Both texts are read before the nested loop below can serve pokes that change them.
        // "DATA3" gives n = 3, hence NICK3 and KEY3.
        Delivered d{n, m_server->itemText(QStringLiteral("NICK%1").arg(n)),
                    m_server->itemText(QStringLiteral("KEY%1").arg(n)), text};
        {
            QMutexLocker lock(&m_game->m_mutex);
            m_game->m_delivered << d;
            m_game->m_arrived.wakeAll();
        }
        if (!m_game->m_holding)
            return;
        // As a modal box would: the ACK waits while the loop serves the other buffers' pokes
        // (and runs this handler again, nested). Nothing here is read after it returns but
        // our own list of held loops.
        QEventLoop loop;
        // The pointer is to a local loop, valid because the entry is popped before this handler
        // returns. Nested handlers return first, so pop_back() removes this handler's own entry.
        // m_loops stays on the game's thread and needs no lock; m_heldBuffers is its counterpart
        // for the test's thread.
        m_loops.push_back({&loop, n, false});
        {
            QMutexLocker lock(&m_game->m_mutex);
            m_game->m_heldBuffers << n;
        }
        loop.exec();
        m_loops.pop_back();
        {
            QMutexLocker lock(&m_game->m_mutex);
            m_game->m_heldBuffers.removeLast();
        }
        // Queued: it runs once this handler has returned and its ACK has been written.
        if (m_game->m_freezeAfterRelease.exchange(false))
            QMetaObject::invokeMethod(
                this, [this] { freeze(); }, Qt::QueuedConnection);
    }

    StandinGame *m_game;
    gwlink::LinkServer *m_server = nullptr;
    std::vector<Held> m_loops; // innermost last
};

StandinGame::StandinGame(const LinkScope &scope, QString commandService)
    : m_ns(scope.linkNamespace()), m_commandService(std::move(commandService)), m_command(m_ns)
{
    m_command.setTimeout(std::chrono::seconds(10));
}

StandinGame::~StandinGame()
{
    if (!m_thread)
        return;
    // Holding ends first so that pokes served from here on open no new held loop; a frozen thread
    // must then be thawed, or it would never reach the end of its event loop and wait() would
    // hang.
    m_holding = false;
    unfreeze();
    // QThread::quit() ends every nested loop of that thread as well; the board is deleted on
    // its own thread once they have all unwound.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool StandinGame::start(QString *error)
{
    m_thread = new QThread;
    m_board = new StandinBoard(this);
    m_board->moveToThread(m_thread);
    // finished is emitted on the game's thread, and the direct connection deletes the board right
    // there, together with the server it parents.
    QObject::connect(
        m_thread, &QThread::finished, m_board, [board = m_board] { delete board; },
        Qt::DirectConnection);
    m_thread->start();
    bool ok = false;
    QString why;
    // Blocking until listen() returns keeps the references to ok and why valid. It needs the
    // thread already running, and a caller on another thread, or it would deadlock. After a
    // failure the thread runs on until the destructor ends it.
    QMetaObject::invokeMethod(
        m_board, [&] { ok = m_board->listen(&why); }, Qt::BlockingQueuedConnection);
    if (!ok && error)
        *error = why;
    return ok;
}

QList<Delivered> StandinGame::delivered() const
{
    QMutexLocker lock(&m_mutex);
    return m_delivered;
}

bool StandinGame::waitForDelivered(qsizetype count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_mutex);
    // One wake-up may bring fewer messages than asked for, so the count is tested again each time.
    // The deadline is fixed: with 1000 ms and arrivals at 400 and 700, the third wait has 300 ms
    // left.
    while (m_delivered.size() < count) {
        if (!m_arrived.wait(&m_mutex, deadline))
            return m_delivered.size() >= count;
    }
    return true;
}

QList<Delivered> StandinGame::peerMessages() const
{
    QList<Delivered> out;
    // delivered() returns a copy taken under the lock. m_mutex is not recursive, so this method
    // must not hold it here.
    for (const Delivered &d : delivered()) {
        if (d.key != QLatin1String("NICK"))
            out << d;
    }
    return out;
}

QList<Delivered> StandinGame::nickMessages() const
{
    QList<Delivered> out;
    for (const Delivered &d : delivered()) {
        if (d.key == QLatin1String("NICK"))
            out << d;
    }
    return out;
}

QStringList StandinGame::pokes() const
{
    QMutexLocker lock(&m_mutex);
    return m_pokes;
}

void StandinGame::clear()
{
    // Counts given to waitForDelivered() start again from zero; handlers still held stay in
    // m_heldBuffers.
    QMutexLocker lock(&m_mutex);
    m_delivered.clear();
    m_pokes.clear();
}

void StandinGame::setHolding(bool hold)
{
    // Read when a DATAn arrives, so turning it off leaves handlers that are already held waiting
    // for a release.
    m_holding = hold;
}

int StandinGame::heldCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_heldBuffers.size());
}

int StandinGame::latestHeldBuffer() const
{
    QMutexLocker lock(&m_mutex);
    return m_heldBuffers.isEmpty() ? 0 : m_heldBuffers.last();
}

void StandinGame::releaseLatest()
{
    // Queued to the game's thread and not waited for, so heldCount() may still include the handler
    // when this returns.
    QMetaObject::invokeMethod(m_board, [board = m_board] { board->releaseLatest(); });
}

void StandinGame::releaseAll()
{
    // Cleared before the release is queued, or a poke arriving just after it could open another
    // held loop.
    m_holding = false;
    QMetaObject::invokeMethod(m_board, [board = m_board] { board->releaseAll(); });
}

void StandinGame::releaseLatestThenFreeze()
{
    // Set before the release is queued, so the handler finds it on leaving its loop; the exchange
    // there uses it up, giving one freeze per call.
    m_freezeAfterRelease = true;
    releaseLatest();
}

void StandinGame::freezeNow()
{
    QMetaObject::invokeMethod(m_board, [board = m_board] { board->freeze(); });
}

bool StandinGame::waitFrozen(int timeoutMs)
{
    // Takes the one permit that freeze() posts, so call it once for each freeze.
    return m_frozenSignal.tryAcquire(1, timeoutMs);
}

void StandinGame::unfreeze()
{
    // The exchange lets only the first call post a permit; a spare one in m_thaw would let the
    // next freeze() pass straight through.
    if (m_frozen.exchange(false))
        m_thaw.release();
}

bool StandinGame::commandTopicUp()
{
    // The conversation is kept open between commands; after a failed open the next call tries
    // again.
    if (m_command.isOpen())
        return true;
    return m_command.open(m_commandService, QStringLiteral("command"));
}

bool StandinGame::sendCommand(const QString &line, QString *error)
{
    if (!commandTopicUp()) {
        if (error)
            *error = QStringLiteral("the IRC client does not serve its command topic");
        return false;
    }
    return m_command.poke(QString(), line, error);
}

CompanionProcess::CompanionProcess(const LinkScope &scope) : m_runtimeDir(scope.runtimeDir()) {}

CompanionProcess::~CompanionProcess()
{
    stop();
}

void CompanionProcess::start(const QStringList &args, const QStringList &extraEnv)
{
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    // STS policies of this scope alone, never the user's.
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_runtimeDir + QStringLiteral("/state"));
    env.remove(QStringLiteral("GRIDWICK_IRC_PASSWORD"));
    env.remove(QStringLiteral("GRIDWICK_IRC_SASL_PASSWORD"));
    // Applied after the removals above, so a test can put a password back. Only the first '='
    // splits: "A=b=c" sets A to "b=c".
    for (const QString &kv : extraEnv) {
        const qsizetype eq = kv.indexOf(QLatin1Char('='));
        env.insert(kv.left(eq), kv.mid(eq + 1));
    }
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    // As one started from a terminal has them, whatever the test runner ignores.
    m_process->setChildProcessModifier([] {
        // Ignored signals stay ignored across exec, and stop() relies on SIGTERM.
        for (const int signo : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signo, SIG_DFL);
    });
    m_process->start(binDir() + QLatin1Char('/') + m_program, args);
}

QString CompanionProcess::errText()
{
    // Each read drains the pipe, so the bytes are collected in m_err, which outlives the process
    // and is not cleared by a later start(). Decoding the whole of it keeps a UTF-8 character
    // split between two reads intact.
    if (m_process)
        m_err += m_process->readAllStandardError();
    return QString::fromUtf8(m_err);
}

int CompanionProcess::errCount(const QString &text)
{
    return int(errText().count(text));
}

bool CompanionProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

int CompanionProcess::stop()
{
    if (!m_process)
        return -1;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // Beyond its own bound: what it has queued (10 s at most), then QUIT (3 s).
        if (!m_process->waitForFinished(20000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
            errText();
            m_process.reset();
            return -1;
        }
    }
    // Collects the last output before the process object, and anything unread in it, is destroyed.
    errText();
    const int code = m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
    m_process.reset();
    return code;
}

bool IrcPlayer::start(const QString &server, const QStringList &extraArgs, QString *error,
                      const QStringList &extraEnv)
{
    if (!game.start(error))
        return false;
    irc.start(QStringList{QStringLiteral("--server"), server, QStringLiteral("--nick"), nick} +
                  extraArgs,
              extraEnv);
    return true;
}

bool IrcPlayer::sendMessage(const QString &peer, const QString &key, const QString &data,
                            QString *error)
{
    // The key must go first, and a failed key command stops the data from being sent. For bob,
    // "MOVE" and "12" the lines are "/ctcp bob GRK MOVE" and "/ctcp bob GRD 12".
    return game.sendCommand(QStringLiteral("/ctcp ") + peer + QStringLiteral(" GRK ") + key,
                            error) &&
           game.sendCommand(QStringLiteral("/ctcp ") + peer + QStringLiteral(" GRD ") + data,
                            error);
}

QStringList fastPacing()
{
    return {QStringLiteral("--burst"), QStringLiteral("100000"),
            QStringLiteral("--line-interval-ms"), QStringLiteral("0")};
}

QStringList dataOf(const QList<Delivered> &messages)
{
    QStringList out;
    for (const Delivered &d : messages)
        out << d.data;
    return out;
}

} // namespace testsupport
