#include "hexchat_side.h"

#include "support/test_main.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Creates the file or replaces its contents; a failed open or a short write gives false. Empty
// bytes count as success and leave an empty file.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

QString hexchatPluginPath()
{
    return QStringLiteral(GRIDWICK_HEXCHAT_PLUGIN);
}

void runAsOrdinaryUser(int argc, char *argv[])
{
    if (geteuid() != 0)
        return;
    const QByteArray setpriv =
        QStandardPaths::findExecutable(QStringLiteral("setpriv")).toLocal8Bit();
    if (setpriv.isEmpty())
        qFatal("running as root without setpriv: cannot run HexChat as an ordinary user");
    // The "--" ends setpriv's own options, so those of the test pass through untouched: "tst -v2"
    // becomes "setpriv --reuid=65534 --regid=65534 --clear-groups -- tst -v2". In that second run
    // the user is no longer root, and the function returns at once.
    QList<QByteArray> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (int i = 0; i < argc; ++i)
        args << argv[i];
    // These pointers lead into the byte arrays held by args, so args must stay unchanged until
    // execv().
    std::vector<char *> raw;
    for (QByteArray &a : args)
        raw.push_back(a.data());
    // execv() finds the end of the arguments by this null.
    raw.push_back(nullptr);
    // nobody's home is not there; everything the test writes goes under /tmp.
    setenv("HOME", "/tmp", 1);
    // On success this replaces the process and does not return, so the next line is reached only
    // on failure.
    execv(setpriv.constData(), raw.data());
    qFatal("cannot run setpriv: %s", strerror(errno));
}

HexchatSide::HexchatSide() : HexchatSide(Options{}) {}

HexchatSide::HexchatSide(Options options)
    : ClientSide(QStringLiteral("gw-hexchat")), m_options(std::move(options))
{
}

// Ends HexChat while its display and home still exist, since members and the base class are
// destroyed after this body.
HexchatSide::~HexchatSide()
{
    stop();
}

QString HexchatSide::missing()
{
    if (QStandardPaths::findExecutable(QStringLiteral("hexchat")).isEmpty())
        return QStringLiteral("hexchat is not installed (./run setup)");
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        return QStringLiteral("Xvfb is not installed (./run setup)");
    if (!clientModuleInstalled(QStringLiteral("hexchat/plugins/python.so")))
        return QStringLiteral("hexchat-python3 is not installed (./run setup)");
    return {};
}

// On failure this returns false with the reason in error, which must not be null.
bool HexchatSide::start(quint16 port, QString *error)
{
    if (!m_x.start(error, QSize(1024, 768)))
        return false;
    if (m_options.standinGame && !game.start(error))
        return false;
    const QString config = configDir();
    const QString addons = config + QStringLiteral("/addons");
    // Also creates the configuration folder above it, which the files written below need.
    // QFile::copy() does not overwrite, so a second start() in the same home fails at the copies.
    QDir().mkpath(addons);
    // The addons folder, as a user installs the plugin; the test's own hand beside it.
    if (!QFile::copy(hexchatPluginPath(), addons + QStringLiteral("/gridwick.py")) ||
        !QFile::copy(QStringLiteral(GRIDWICK_SOURCE_DIR "/tests/hexchat/hexchat_control.py"),
                     addons + QStringLiteral("/hexchat_control.py"))) {
        *error = QStringLiteral("cannot copy the plugins into ") + addons;
        return false;
    }
    const QString nick = m_options.nick;
    // The first arg() fills every %1, so "bob" gives the nicks bob, bob_ and bob__ to fall back
    // on; the second fills %2 with 0 or 1. irc_logging must stay on, because logs() and the waits
    // built on it read those files.
    const QByteArray conf = QStringLiteral("version = 2.16.1\n"
                                           "irc_nick1 = %1\nirc_nick2 = %1_\nirc_nick3 = %1__\n"
                                           "irc_user_name = %1\nirc_real_name = %1\n"
                                           "gui_slist_skip = 1\ngui_join_dialog = 0\n"
                                           "gui_tray = 0\nirc_logging = 1\n"
                                           "net_throttle = %2\n"
                                           "net_reconnect_delay = 1\n")
                                .arg(nick)
                                .arg(m_options.netThrottle ? 1 : 0)
                                .toUtf8();
    // The network "gw", connected at start, and "gw2" on the same server under another nick.
    const QByteArray servers =
        QStringLiteral("v=2.16.1\n\nN=gw\nE=UTF-8 (Unicode)\nF=10\nD=0\nS=127.0.0.1/%1\n\n"
                       "N=gw2\nI=%2two\nE=UTF-8 (Unicode)\nF=0\nD=0\nS=127.0.0.1/%1\n")
            .arg(port)
            .arg(nick)
            .toUtf8();
    if (!writeFile(config + QStringLiteral("/hexchat.conf"), conf) ||
        !writeFile(config + QStringLiteral("/servlist.conf"), servers) ||
        !writeFile(m_home.filePath(QStringLiteral("control.in")), {})) {
        *error = QStringLiteral("cannot write HexChat's configuration");
        return false;
    }
    // Without the XDG variables HexChat falls back to .config under HOME, which is where
    // configDir() points; a value left from the caller's session would lead it to other files.
    QProcessEnvironment env = m_x.environment();
    for (const QString &name :
         {QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("XDG_DATA_HOME"),
          QStringLiteral("XDG_CACHE_HOME"), QStringLiteral("QT_QPA_PLATFORM")})
        env.remove(name);
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scope.runtimeDir());
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    // No session bus: HexChat's notifications and single-instance check stay in this run.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + m_home.filePath(QStringLiteral("no-bus")));
    // The environment, child modifier and output files apply only if set before start().
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    // HexChat ends with the test, however the test ends.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process->setStandardOutputFile(m_home.filePath(QStringLiteral("stdout.txt")));
    m_process->setStandardErrorFile(m_home.filePath(QStringLiteral("stderr.txt")));
    m_process->start(QStringLiteral("hexchat"), QStringList{});
    // This shows only that the process is running, not that it has connected.
    if (!m_process->waitForStarted(10000)) {
        *error = QStringLiteral("hexchat did not start: ") + m_process->errorString();
        return false;
    }
    return true;
}

// Does nothing if HexChat never started or has already been stopped. After the reset, pid() gives
// 0.
void HexchatSide::stop()
{
    if (!m_process)
        return;
    terminateProcess(*m_process, 10000);
    m_process.reset();
}

bool HexchatSide::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

// One line per command, with the network in front: "/close" for gw2 is appended as "@gw2 /close".
// The newline ends the command, so line must not contain one. True means written, not carried out.
bool HexchatSide::commandOn(const QString &line, const QString &network)
{
    QFile file(m_home.filePath(QStringLiteral("control.in")));
    if (!file.open(QIODevice::Append))
        return false;
    const QByteArray bytes = '@' + network.toUtf8() + ' ' + line.toUtf8() + '\n';
    return file.write(bytes) == bytes.size();
}

// Files are joined in the order the folder is walked, not by time, so the result says what was
// logged but not which tab came first.
QString HexchatSide::logs() const
{
    QString all;
    QDirIterator it(configDir() + QStringLiteral("/logs"), {QStringLiteral("*.log")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        all += readText(it.next());
    return all;
}

QString HexchatSide::serverLog(const QString &network) const
{
    // The server tab logs as "server" until it is connected, then under the network's name.
    const QString dir = configDir() + QStringLiteral("/logs/") + network;
    return readText(dir + QStringLiteral("/server.log")) +
           readText(dir + QLatin1Char('/') + network + QStringLiteral(".log"));
}

// The logs keep growing through the run, so text from an earlier step is found too; raise count to
// wait for a further occurrence.
bool HexchatSide::waitForLog(const QString &text, int timeoutMs, int count) const
{
    return waitForCount([this] { return logs(); }, text, timeoutMs, count);
}

// m_answers is the number of answers already read. After two, this waits for a third line and
// returns the one at index 2. Each question must therefore bring exactly one non-empty line. An
// empty result means the command was not written or no answer came in time.
QString HexchatSide::ask(const QString &question, int timeoutMs)
{
    if (!command(question))
        return {};
    const QString out = m_home.filePath(QStringLiteral("control.out"));
    QStringList lines;
    if (!waitFor(
            [&] {
                lines = readText(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                return lines.size() > m_answers;
            },
            timeoutMs))
        return {};
    return lines.value(m_answers++);
}

} // namespace testsupport
