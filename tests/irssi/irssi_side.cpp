/*
 * Runs irssi inside a tmux server on its own socket and drives it from a test through short tmux
 * commands. start() lays out a home folder with the script, the configuration and a startup file,
 * then opens a detached session whose program is irssi. From then on command() types into that
 * session, while screen() reads the terminal and logs() the log files below the same home.
 * m_started ties these together: it is set once the session exists, and until then isRunning() is
 * false and stop() does nothing.
 */
#include "irssi_side.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

namespace testsupport {

namespace {

// The session name that the has-session, send-keys and capture-pane calls target; the private
// socket keeps it apart from a session of the same name on the user's own tmux.
const QString kSession = QStringLiteral("irssi");

} // namespace

QString irssiScriptPath()
{
    return QStringLiteral(GRIDWICK_SOURCE_DIR "/companion/irssi/gridwick.pl");
}

IrssiSide::IrssiSide() : IrssiSide(Options{}) {}

IrssiSide::IrssiSide(Options options)
    : ClientSide(QStringLiteral("gw-irssi")), m_options(std::move(options))
{
}

IrssiSide::~IrssiSide()
{
    // Must happen here, while the home folder still exists: stop() reaches tmux through the socket
    // inside it.
    stop();
}

QString IrssiSide::missing()
{
    if (QStandardPaths::findExecutable(QStringLiteral("irssi")).isEmpty())
        return QStringLiteral("irssi is not installed (./run setup)");
    if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
        return QStringLiteral("tmux is not installed (./run setup)");
    if (!clientModuleInstalled(QStringLiteral("irssi/modules/libperl_core.so")))
        return QStringLiteral("irssi's Perl module is missing (./run setup)");
    return {};
}

QString IrssiSide::scriptPath() const
{
    return m_options.script.isEmpty() ? irssiScriptPath() : m_options.script;
}

bool IrssiSide::runTmux(const QStringList &args, QString *output) const
{
    QProcess tmux;
    tmux.setProcessChannelMode(QProcess::MergedChannels);
    tmux.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-u"), QStringLiteral("-S"),
                                                   m_home.filePath(QStringLiteral("tmux.sock"))} +
                                           args);
    // Also false when tmux could not be started at all. On a timeout the process is killed and
    // waited for, so that QProcess is not destroyed while it runs, and *output stays untouched.
    if (!tmux.waitForFinished(20000)) {
        tmux.kill();
        tmux.waitForFinished(5000);
        return false;
    }
    if (output)
        *output = QString::fromUtf8(tmux.readAll());
    return tmux.exitStatus() == QProcess::NormalExit && tmux.exitCode() == 0;
}

bool IrssiSide::start(quint16 port, QString *error)
{
    if (m_options.standinGame && !game.start(error))
        return false;
    // The autorun folder, as a user installs the script.
    const QString autorun = m_home.filePath(QStringLiteral("scripts/autorun"));
    QDir().mkpath(autorun);
    QDir().mkpath(m_home.filePath(QStringLiteral("logs")));
    // QFile::copy() does not overwrite, so a second start() in the same home ends here with an
    // error.
    if (!QFile::copy(scriptPath(), autorun + QStringLiteral("/gridwick.pl"))) {
        *error = QStringLiteral("cannot copy the script into ") + autorun;
        return false;
    }
    const QString logs = m_home.filePath(QStringLiteral("logs"));
    // Only the numbered places are filled in; $tag and $0 stay in the text for irssi to expand for
    // each window item. With the default options the flood line reads cmds_max_at_once = "5" and
    // cmd_queue_speed = "0msec".
    const QByteArray config =
        QStringLiteral(
            "servers = ( { address = \"127.0.0.1\"; chatnet = \"gw\"; port = \"%1\";"
            " autoconnect = \"yes\"; } );\n"
            "chatnets = { gw = { type = \"IRC\"; }; };\n"
            "settings = {\n"
            "  core = { real_name = \"%2\"; user_name = \"%2\"; nick = \"%2\";"
            " server_reconnect_time = \"1\"; };\n"
            "  \"irc/core\" = { cmds_max_at_once = \"%3\"; cmd_queue_speed = \"%4msec\"; };\n"
            "  \"fe-common/core\" = { autolog = \"yes\"; autolog_path = \"%5/$tag/$0.log\";"
            " autolog_level = \"all\"; };\n"
            "};\n")
            .arg(port)
            .arg(m_options.nick)
            .arg(m_options.cmdsMaxAtOnce)
            .arg(m_options.cmdQueueSpeedMs)
            .arg(logs)
            .toUtf8();
    QFile file(m_home.filePath(QStringLiteral("config")));
    QFile startup(m_home.filePath(QStringLiteral("startup")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size() ||
        !startup.open(QIODevice::WriteOnly) ||
        startup.write(QStringLiteral("window log on %1\n").arg(statusLogPath()).toUtf8()) < 0) {
        *error = QStringLiteral("cannot write irssi's configuration");
        return false;
    }
    // Closing flushes both files to disk before irssi is launched and reads them.
    file.close();
    startup.close();
    // irssi runs as the session's only program; a watcher beside it ends the tmux server
    // when this test process is gone, however it ended.
    const QString sock = m_home.filePath(QStringLiteral("tmux.sock"));
    // The watcher goes to the background with its streams redirected, off irssi's terminal. exec
    // then replaces the shell with irssi, so the session ends when irssi exits, which is what
    // isRunning() detects.
    const QString run =
        QStringLiteral("(while kill -0 %1 2>/dev/null; do sleep 1; done; tmux -S '%2' kill-server)"
                       " >/dev/null 2>&1 </dev/null & exec env HOME='%3' XDG_RUNTIME_DIR='%4' "
                       "LANG=C.UTF-8 irssi --home='%3'")
            .arg(QCoreApplication::applicationPid())
            .arg(sock, m_home.path(), scope.runtimeDir());
    QString output;
    // A detached session has no terminal to take its size from, so it is given as 200 columns by
    // 50 rows.
    if (!runTmux({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-s"),
                  kSession, QStringLiteral("-x"), QStringLiteral("200"), QStringLiteral("-y"),
                  QStringLiteral("50"), QStringLiteral("--"), QStringLiteral("sh"),
                  QStringLiteral("-c"), run},
                 &output)) {
        *error = QStringLiteral("tmux did not start irssi: ") + output;
        return false;
    }
    m_started = true;
    return true;
}

QString IrssiSide::statusLogPath() const
{
    return m_home.filePath(QStringLiteral("status.log"));
}

void IrssiSide::stop()
{
    if (!m_started)
        return;
    // Asks irssi to quit first, so that it can leave the server and finish its logs, and polls
    // every 50 ms for about 10 seconds. The kill-server below runs either way; its result is
    // ignored because the tmux server may already have gone with its last session.
    if (isRunning()) {
        command(QStringLiteral("/quit"));
        QDeadlineTimer deadline(10000);
        while (isRunning() && !deadline.hasExpired())
            QThread::msleep(50);
    }
    runTmux({QStringLiteral("kill-server")});
    m_started = false;
}

bool IrssiSide::isRunning() const
{
    return m_started && runTmux({QStringLiteral("has-session"), QStringLiteral("-t"), kSession});
}

bool IrssiSide::command(const QString &line)
{
    // With -l the text is typed literally, so a line such as "Enter" is not taken for a key name,
    // and "--" lets a line begin with a dash. The Enter key therefore needs a call of its own,
    // without -l. True means that tmux took the keys, not that irssi has acted on them.
    return runTmux({QStringLiteral("send-keys"), QStringLiteral("-t"), kSession,
                    QStringLiteral("-l"), QStringLiteral("--"), line}) &&
           runTmux({QStringLiteral("send-keys"), QStringLiteral("-t"), kSession,
                    QStringLiteral("Enter")});
}

QString IrssiSide::screen() const
{
    QString output;
    // -S - starts at the oldest line of the scroll-back, and -J joins wrapped lines so that a
    // search finds text that crosses the right edge.
    runTmux({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-J"),
             QStringLiteral("-S"), QStringLiteral("-"), QStringLiteral("-t"), kSession},
            &output);
    return output;
}

QString IrssiSide::statusLog() const
{
    return readText(statusLogPath());
}

QString IrssiSide::logs() const
{
    QString all = statusLog();
    QDirIterator it(m_home.filePath(QStringLiteral("logs")), {QStringLiteral("*.log")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        all += readText(it.next());
    return all;
}

bool IrssiSide::waitForStatus(const QString &text, int timeoutMs, int count) const
{
    // The lambda reads the file afresh at each check, so lines logged during the wait are seen.
    return waitForCount([this] { return statusLog(); }, text, timeoutMs, count);
}

QStringList IrssiSide::windows(int timeoutMs)
{
    // "/window list": a header, then one row a window, each line after its time stamp.
    const QString header = QStringLiteral("Ref  Name");
    // The log keeps earlier lists, so waiting for the header alone could succeed at once on an old
    // one. With 2 headers already logged, the wait is for a third.
    const int before = int(statusLog().count(header));
    if (!command(QStringLiteral("/window list")) || !waitForStatus(header, timeoutMs, before + 1))
        return {};
    const QString log = statusLog();
    const QStringList lines = log.mid(log.lastIndexOf(header)).split(QLatin1Char('\n'));
    QStringList rows;
    // Index 0 is the header itself, since the text was cut at its last occurrence.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Drops everything up to the first blank, the time stamp, and squeezes the column padding:
        // "12:34 2    #room" becomes "2 #room". The first row that does not then begin with a
        // digit ends the list.
        const QString row = lines[i].section(QLatin1Char(' '), 1).simplified();
        if (row.isEmpty() || !row.front().isDigit())
            break;
        rows << row;
    }
    return rows;
}

} // namespace testsupport
