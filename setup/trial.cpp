#include "setup/trial.h"

#include "setup/client_lines.h"

#include <QCoreApplication>

#include <csignal>

namespace setup {

namespace {

// gridwick-irc's own limit for a first registration is its back-off; the player's patience
// is this.
constexpr int kRegisterWithinMs = 60000;
constexpr int kStopWithinMs = 15000;

} // namespace

Trial::Trial(QString client, QString folder, QObject *parent)
    : QObject(parent), m_client(std::move(client)), m_folder(std::move(folder))
{
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(kRegisterWithinMs);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("No answer from the server within %1 seconds.")
                 .arg(kRegisterWithinMs / 1000));
    });
    m_killTimer.setSingleShot(true);
    m_killTimer.setInterval(kStopWithinMs);
    connect(&m_killTimer, &QTimer::timeout, &m_process, &QProcess::kill);
    m_process.setWorkingDirectory(m_folder);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // The window reads its quit signals from a signalfd, with them blocked: the client must
    // not inherit that, or SIGTERM would never reach it.
    m_process.setChildProcessModifier([] {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    });
    connect(&m_process, &QProcess::readyReadStandardError, this, &Trial::readLines);
    connect(&m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus how) {
        readLines();
        if (!m_partial.isEmpty())
            handleLine(QString::fromUtf8(std::exchange(m_partial, {})));
        m_deadline.stop();
        m_killTimer.stop();
        if (!m_done) {
            // Ended by itself before registering: a refused option says why in its last line.
            fail(how == QProcess::NormalExit
                     ? QStringLiteral("gridwick-irc ended (status %1).").arg(code)
                     : QStringLiteral("gridwick-irc crashed."));
        }
        Q_EMIT stopped();
    });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            fail(QStringLiteral("Cannot start %1: %2").arg(m_client, m_process.errorString()));
            Q_EMIT stopped();
        }
    });
}

Trial::~Trial()
{
    // Not left behind on IRC, whatever happens to the window.
    if (isRunning()) {
        m_process.terminate();
        if (!m_process.waitForFinished(kStopWithinMs))
            m_process.kill();
        m_process.waitForFinished(1000);
    }
}

void Trial::start(const QStringList &options)
{
    m_lines.clear();
    m_said.clear();
    m_partial.clear();
    m_done = false;
    // A service of its own: the game's "mIRC" may be served by another client, and no game
    // is to link to this one. No desktop notices: the window shows what goes wrong itself.
    const QStringList args =
        options +
        QStringList{QStringLiteral("--service"),
                    QStringLiteral("gridwick-setup-%1").arg(QCoreApplication::applicationPid()),
                    QStringLiteral("--no-notify")};
    Q_EMIT progress(QStringLiteral("Starting gridwick-irc…"));
    m_deadline.start();
    m_process.start(m_client, args);
}

void Trial::stop()
{
    m_done = true;
    m_deadline.stop();
    if (!isRunning()) {
        QMetaObject::invokeMethod(this, &Trial::stopped, Qt::QueuedConnection);
        return;
    }
    m_process.terminate();
    m_killTimer.start();
}

void Trial::readLines()
{
    m_partial += m_process.readAllStandardError();
    qsizetype end;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_partial.left(end));
        m_partial.remove(0, end + 1);
        handleLine(line);
    }
}

void Trial::handleLine(const QString &line)
{
    m_lines << line;
    if (m_done)
        return;
    const ClientLine l = readClientLine(line);
    switch (l.kind) {
    case ClientLine::Kind::Connecting:
        m_said.clear();
        Q_EMIT progress(QStringLiteral("Connecting to %1…").arg(l.text));
        break;
    case ClientLine::Kind::Registered:
        m_done = true;
        m_deadline.stop();
        Q_EMIT registered(l.text);
        break;
    case ClientLine::Kind::NickTaken:
        Q_EMIT progress(QStringLiteral("That nick is taken; trying %1…").arg(l.text));
        break;
    case ClientLine::Kind::Disconnected:
        // The first failure is the answer: the client would only try the same again.
        fail(l.text);
        break;
    case ClientLine::Kind::Routine:
        break;
    case ClientLine::Kind::Said:
        m_said << l.text;
        break;
    }
}

void Trial::fail(const QString &why)
{
    if (m_done)
        return;
    m_done = true;
    m_deadline.stop();
    Q_EMIT failed(why, m_said);
    if (isRunning()) {
        m_process.terminate();
        m_killTimer.start();
    }
}

} // namespace setup
