/*
 * Runs one player as a pair of child processes, the companion gridwick-irc and the game gridwick,
 * both working in a folder named after the nick and sharing one runtime directory. What the two
 * write is gathered in memory by handlers that run while Qt handles events, so the waits for a
 * companion line or a log line turn the event loop through waitUntil. The game also needs an
 * XSession, whose environment names the display. Stopping asks each process to end first and kills
 * it when its time is up.
 */
#include "xdrive/xdrive.h"

#include <QDir>
#include <QFile>

#include <utility>

namespace xdrive {

namespace {

// Can block for timeoutMs and then 5 seconds more when the process ignores terminate().
void stopProcess(QProcess &p, int timeoutMs)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

} // namespace

XPlayer::XPlayer(QString nick, QString binDir, const QString &parentFolder)
    : m_nick(std::move(nick)), m_binDir(std::move(binDir))
{
    QString parent = parentFolder;
    if (parent.isEmpty()) {
        // The player owns this directory, so its files vanish with the player; under a given
        // parentFolder they stay.
        m_temp = std::make_unique<QTemporaryDir>();
        parent = m_temp->path();
    }
    m_folder = parent + QLatin1Char('/') + m_nick;
    m_runtimeDir = parent + QLatin1Char('/') + m_nick + QStringLiteral("-run");
    QDir().mkpath(m_folder);
    QDir().mkpath(m_runtimeDir);
    // A login scope is closed to everyone else, as the link insists.
    QFile::setPermissions(m_runtimeDir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Both processes end here, while the buffers their output handlers write to still exist.
XPlayer::~XPlayer()
{
    stop();
}

bool XPlayer::startCompanion(const QString &server, QString *error, const QStringList &extraArgs)
{
    m_companion = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    m_companion->setProcessEnvironment(env);
    m_companion->setWorkingDirectory(m_folder);
    QProcess *p = m_companion.get();
    // Output arrives in chunks that need not end at a line: "ab\ncd" adds the line "ab" and keeps
    // "cd" until its newline comes. Decoding whole lines also keeps a UTF-8 character split
    // between chunks intact.
    QObject::connect(p, &QProcess::readyReadStandardError, p, [this, p] {
        m_companionPartial += p->readAllStandardError();
        qsizetype end;
        while ((end = m_companionPartial.indexOf('\n')) >= 0) {
            m_companionLines.append(QString::fromUtf8(m_companionPartial.left(end)));
            m_companionPartial.remove(0, end + 1);
        }
    });
    // Must come before start(), since the modifier runs in the child just before exec.
    startsWithNoSignalBlocked(*m_companion);
    m_companion->start(m_binDir + QStringLiteral("/gridwick-irc"),
                       QStringList{QStringLiteral("--server"), server, QStringLiteral("--nick"),
                                   m_nick, QStringLiteral("--verbose")} +
                           extraArgs);
    if (!m_companion->waitForStarted(10000)) {
        *error = QStringLiteral("gridwick-irc for %1 does not start: %2")
                     .arg(m_nick, m_companion->errorString());
        return false;
    }
    // A refusal ends the wait too, so a failure is reported at once instead of after kLongWait.
    const bool serving = waitForCompanionLine(
                             [](const QString &l) {
                                 return l.startsWith(QLatin1String("gridwick-irc: serving ")) ||
                                        l.startsWith(QLatin1String("gridwick-irc: cannot serve "));
                             },
                             kLongWait) >= 0;
    // Compares the whole line, so serving some other name does not count.
    const qsizetype at =
        m_companionLines.indexOf(QStringLiteral("gridwick-irc: serving mIRC|command"));
    if (!serving || at < 0) {
        *error = QStringLiteral("gridwick-irc for %1 does not serve mIRC|command: %2")
                     .arg(m_nick, m_companionLines.join(QLatin1Char('\n')));
        return false;
    }
    return true;
}

bool XPlayer::startGame(const XSession &x, QString *error)
{
    m_game = std::make_unique<QProcess>();
    QProcessEnvironment env = x.environment();
    // Set after the session's environment is copied, so that it replaces any inherited value and
    // the game gets the same directory as the companion.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    m_game->setProcessEnvironment(env);
    m_game->setWorkingDirectory(m_folder);
    m_game->setProcessChannelMode(QProcess::MergedChannels);
    QProcess *p = m_game.get();
    QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                     [this, p] { m_gameOutput += p->readAllStandardOutput(); });
    startsWithNoSignalBlocked(*m_game);
    m_game->start(m_binDir + QStringLiteral("/gridwick"), QStringList());
    if (!m_game->waitForStarted(10000)) {
        *error =
            QStringLiteral("gridwick for %1 does not start: %2").arg(m_nick, m_game->errorString());
        return false;
    }
    // The process runs now, but its window may not be there yet.
    return true;
}

// Returns the index of the first matching line at or after from, or -1 on timeout. Passing the
// last result plus 1 looks for the next match.
qsizetype XPlayer::waitForCompanionLine(const std::function<bool(const QString &)> &match,
                                        int timeoutMs, qsizetype from) const
{
    qsizetype found = -1;
    waitUntil(
        [&] {
            for (qsizetype i = from; i < m_companionLines.size(); ++i) {
                if (match(m_companionLines[i])) {
                    found = i;
                    return true;
                }
            }
            // Lines already refused are not tried again: with 5 lines seen, the next turn starts
            // at index 5.
            from = std::max(from, m_companionLines.size());
            return false;
        },
        timeoutMs);
    return found;
}

// Stays true after the companion has ended, because its lines are kept.
bool XPlayer::registered() const
{
    return m_companionLines.contains(QStringLiteral("gridwick-irc: registered as ") + m_nick);
}

bool XPlayer::companionRunning() const
{
    return m_companion && m_companion->state() != QProcess::NotRunning;
}

// Gives the exit code, also when the companion had already ended by itself; -1 stands for no
// companion, a crash or a forced kill.
int XPlayer::stopCompanion(int timeoutMs)
{
    if (!m_companion)
        return -1;
    if (m_companion->state() != QProcess::NotRunning) {
        m_companion->terminate();
        if (!m_companion->waitForFinished(timeoutMs)) {
            m_companion->kill();
            m_companion->waitForFinished(5000);
            return -1;
        }
    }
    // What it wrote last.
    m_companionPartial += m_companion->readAllStandardError();
    // Unlike the handler, this also takes a last line that has no newline.
    for (const QByteArray &line : m_companionPartial.split('\n'))
        if (!line.isEmpty())
            m_companionLines.append(QString::fromUtf8(line));
    m_companionPartial.clear();
    return m_companion->exitStatus() == QProcess::NormalExit ? m_companion->exitCode() : -1;
}

// Gives 0 before the game runs and after it ends; XSession::windowsOf answers such a pid with an
// empty list.
qint64 XPlayer::gamePid() const
{
    return m_game && m_game->state() == QProcess::Running ? m_game->processId() : 0;
}

bool XPlayer::gameRunning() const
{
    return m_game && m_game->state() != QProcess::NotRunning;
}

// Only waits and does not ask the game to quit. A timeout, a crash and a game never started all
// give -1.
int XPlayer::waitForGameExit(int timeoutMs)
{
    if (!m_game)
        return -1;
    if (m_game->state() != QProcess::NotRunning && !m_game->waitForFinished(timeoutMs))
        return -1;
    m_gameOutput += m_game->readAllStandardOutput();
    return m_game->exitStatus() == QProcess::NormalExit ? m_game->exitCode() : -1;
}

QString XPlayer::gameOutput() const
{
    // Decoded from all the bytes on each call, so a character split between two reads comes out
    // whole.
    return QString::fromLocal8Bit(m_gameOutput);
}

// A file that cannot be opened and an empty one both give an empty array.
QByteArray XPlayer::readFile(const QString &name) const
{
    QFile file(m_folder + QLatin1Char('/') + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList XPlayer::logLines() const
{
    QStringList lines;
    const QByteArray log = logFile();
    for (const QByteArray &line : log.split('\n')) {
        // Blank lines are dropped, so an index in the result is not a line number in the log.
        if (line.isEmpty())
            continue;
        lines.append(QString::fromUtf8(line.endsWith('\r') ? line.chopped(1) : line));
    }
    return lines;
}

// Each turn goes through the whole log again, so a line written before the call matches as well.
bool XPlayer::waitForLogLine(const std::function<bool(const QString &)> &match, int timeoutMs) const
{
    return waitUntil(
        [&] {
            const QStringList lines = logLines();
            return std::any_of(lines.begin(), lines.end(), match);
        },
        timeoutMs);
}

// Takes up to 30 seconds at worst: 5 + 5 for the game, then 15 + 5 for the companion. The process
// objects are kept, so exit codes and late output can still be read afterwards, and a second call
// does nothing.
void XPlayer::stop()
{
    if (m_game)
        stopProcess(*m_game, 5000);
    if (m_companion)
        stopProcess(*m_companion, 15000);
}

} // namespace xdrive
