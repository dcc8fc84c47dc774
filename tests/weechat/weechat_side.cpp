/*
 * Drives a headless WeeChat as a child process: commands go in through its FIFO, and what it shows
 * is read back from its log files. start() brings up the game, installs the script and launches
 * WeeChat with the commands that connect it to the given port. After that run() sends single
 * lines, and the log functions reread the files on disk at each call. stop() ends the process and
 * clears m_process, which isRunning() checks before run() uses it.
 */
#include "weechat_side.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

QString weechatScriptPath()
{
    return QStringLiteral(GRIDWICK_WEECHAT_SCRIPT);
}

WeechatSide::WeechatSide() : WeechatSide(Options{}) {}

WeechatSide::WeechatSide(Options options)
    : ClientSide(QStringLiteral("gw-weechat")), m_options(std::move(options))
{
}

WeechatSide::~WeechatSide()
{
    // Must happen while m_home still exists, since /quit travels through the FIFO inside it.
    stop();
}

QString WeechatSide::missing()
{
    if (QStandardPaths::findExecutable(QStringLiteral("weechat-headless")).isEmpty())
        return QStringLiteral("weechat-headless is not installed (./run setup)");
    if (!clientModuleInstalled(QStringLiteral("weechat/plugins/python.so")))
        return QStringLiteral("weechat-python is not installed (./run setup)");
    return {};
}

bool WeechatSide::start(quint16 port, QString *error)
{
    if (!game.start(error))
        return false;
    // The autoload folder, as a user installs the script.
    const QString autoload = m_home.filePath(QStringLiteral("python/autoload"));
    QDir().mkpath(autoload);
    // QFile::copy does not overwrite, so a home that already holds gridwick.py also ends here.
    if (!QFile::copy(weechatScriptPath(), autoload + QStringLiteral("/gridwick.py"))) {
        *error = QStringLiteral("cannot copy the script into ") + autoload;
        return false;
    }
    // Order matters: the server default is set before gw is added, gw must exist before its own
    // options can be set, and /connect comes last. The flush delay of 0 makes lines reach the log
    // files at once, which waitForLog() depends on.
    const QStringList setup{
        QStringLiteral("/set logger.file.flush_delay 0"),
        QStringLiteral("/set irc.server_default.anti_flood_prio_high %1")
            .arg(m_options.antiFloodSeconds),
        QStringLiteral("/server add gw 127.0.0.1/%1").arg(port),
        QStringLiteral("/set irc.server.gw.nicks %1").arg(m_options.nick),
        QStringLiteral("/set irc.server.gw.autoreconnect_delay 1"),
        QStringLiteral("/connect gw"),
    };
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scope.runtimeDir());
    env.insert(QStringLiteral("HOME"), m_home.path());
    m_process->setProcessEnvironment(env);
    m_process->setStandardOutputFile(m_home.filePath(QStringLiteral("stdout.txt")));
    m_process->setStandardErrorFile(m_home.filePath(QStringLiteral("stderr.txt")));
    m_process->start(QStringLiteral("weechat-headless"),
                     {QStringLiteral("--dir"), m_home.path(), QStringLiteral("--stdout"),
                      QStringLiteral("--run-command"), setup.join(QLatin1Char(';'))});
    // Proves only that the process launched; run() does its own waiting for the FIFO.
    if (!m_process->waitForStarted(10000)) {
        *error = QStringLiteral("weechat-headless did not start: ") + m_process->errorString();
        return false;
    }
    return true;
}

void WeechatSide::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // The result can be ignored: if the command is not delivered, the wait below runs out and
        // the process is killed.
        run(QStringLiteral("/quit"));
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

bool WeechatSide::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

QString WeechatSide::fifoPath() const
{
    // The name contains the process id, so m_process must not be null here.
    return m_home.filePath(QStringLiteral("weechat_fifo_%1").arg(m_process->processId()));
}

bool WeechatSide::run(const QString &line, QString *error, const QString &buffer)
{
    if (!isRunning()) {
        if (error)
            *error = QStringLiteral("WeeChat is not running");
        return false;
    }
    const QByteArray path = QFile::encodeName(fifoPath());
    QDeadlineTimer deadline(20000);
    // A non-blocking open for writing fails both while the FIFO is missing and while nobody reads
    // it, so either case is retried until the deadline.
    int fd = -1;
    // The FIFO appears once the plugin has loaded.
    while ((fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (deadline.hasExpired()) {
            if (error)
                *error = QStringLiteral("no FIFO at ") + fifoPath();
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ::usleep(20000);
    }
    const QByteArray bytes =
        (buffer.isEmpty() ? QByteArray("*") : buffer.toUtf8() + " *") + line.toUtf8() + "\n";
    // A partial write counts as failure; success means the bytes were queued, not that WeeChat has
    // run them.
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    if (!ok && error)
        *error = QStringLiteral("write to the FIFO failed");
    return ok;
}

QString WeechatSide::log(const QString &bufferFile) const
{
    return readText(m_home.filePath(QStringLiteral("logs/") + bufferFile));
}

QString WeechatSide::logs() const
{
    QString all;
    const QDir dir(m_home.filePath(QStringLiteral("logs")));
    // Joined file by file in name order, so text from different buffers is not in time order.
    for (const QString &name : dir.entryList({QStringLiteral("*.weechatlog")}, QDir::Files))
        all += log(name);
    return all;
}

bool WeechatSide::waitForLog(const QString &text, int timeoutMs, int count) const
{
    // Counting covers the whole logs, not just what follows the call: to await a second
    // occurrence, pass a count of 2.
    return waitForCount([this] { return logs(); }, text, timeoutMs, count);
}

} // namespace testsupport
