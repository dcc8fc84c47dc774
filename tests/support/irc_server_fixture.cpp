/*
 * Runs real IRC daemons on loopback ports for tests and talks to them over a plain socket.
 * Starting a server first checks that the daemon can run here and prepares its certificate or
 * unpacked package, then repeats one attempt with fresh ports: write the configuration, launch the
 * process, poll until the ports accept. The configuration and the command line differ by daemon;
 * the rest of the path is shared. Files live in one temporary folder, and printed output gathers
 * in a buffer that outlives the process it came from. The client side handles incoming lines as
 * the event loop runs, so its waits run a nested loop instead of blocking.
 */
#include "support/irc_server_fixture.h"

#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <unistd.h>

namespace testsupport {

namespace {

// Shared by start(), where an attempt picks new ports, and restart(), where the ports stay as they
// were.
constexpr int kStartTries = 5;
// One allowance for the whole of waitReady(): with TLS, both ports must accept within it.
constexpr auto kReadyTimeout = std::chrono::seconds(20);

QString ngircdPath()
{
    // Given a list of folders, findExecutable() looks there and not in PATH, so a user whose PATH
    // lacks /usr/sbin still finds the daemon.
    return QStandardPaths::findExecutable(
        QStringLiteral("ngircd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}

QString inspircdPath()
{
    return QStandardPaths::findExecutable(
        QStringLiteral("inspircd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}

// Chooses between two ways of running: these kinds are unpacked by unpack() and launched through
// unshare, while the others run from their installed path.
bool isDownloaded(IrcServerFixture::Kind kind)
{
    return kind == IrcServerFixture::Kind::Hybrid || kind == IrcServerFixture::Kind::Irc2;
}

// Meant for the downloaded kinds alone: any kind other than Hybrid yields "ircd-irc2".
QString packageName(IrcServerFixture::Kind kind)
{
    return kind == IrcServerFixture::Kind::Hybrid ? QStringLiteral("ircd-hybrid")
                                                  : QStringLiteral("ircd-irc2");
}

// The downloaded .deb of a daemon that cannot be installed beside ngircd; empty when absent.
QString cachedDeb(IrcServerFixture::Kind kind)
{
    const QDir cache(QStringLiteral(GRIDWICK_DEB_CACHE));
    // The underscore ends the package name in a .deb file name, so a longer package name with the
    // same beginning does not match. Sorting by name makes the choice repeatable when several
    // files match: the last one is taken.
    const QStringList found =
        cache.entryList({packageName(kind) + QStringLiteral("_*.deb")}, QDir::Files, QDir::Name);
    return found.isEmpty() ? QString() : cache.filePath(found.last());
}

// A short write counts as a failure too. The file is truncated first, so a configuration rewritten
// for another attempt keeps no tail of the older one. The error pointer must not be null.
bool writeFile(const QString &path, const QByteArray &text, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

} // namespace

// Listening on port 0 lets the system choose a free port. The probe closes on return, so the
// number is not reserved, and callers must be ready to find it taken. Returns 0 when even the
// probe cannot listen.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

IrcServerFixture::IrcServerFixture(Kind kind) : IrcServerFixture(kind, Options{}) {}

// QTemporaryDir replaces the XXXXXX with a unique suffix and creates the folder for its owner
// alone, which is why the permissions are widened to rwxr-xr-x afterwards.
IrcServerFixture::IrcServerFixture(Kind kind, Options options)
    : m_kind(kind), m_options(std::move(options)),
      m_dir(QDir::tempPath() + QStringLiteral("/gw-ircd-XXXXXX"))
{
    // The daemon may drop to an unprivileged user when started as root: it must still reach
    // its own files here (nothing secret lives in this folder).
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::ExeOther);
}

IrcServerFixture::~IrcServerFixture()
{
    // The daemon has to be gone before the members are destroyed, since m_dir removes the folder
    // it works in.
    stop();
}

// There is no default case, so a compiler can warn when a new kind is left out; a value outside
// the enum gives an empty string.
QString IrcServerFixture::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Ngircd:
        return QStringLiteral("ngircd");
    case Kind::Inspircd:
        return QStringLiteral("inspircd");
    case Kind::Hybrid:
        return QStringLiteral("hybrid");
    case Kind::Irc2:
        return QStringLiteral("irc2");
    }
    return {};
}

// Reports the first obstacle found, as text for a skipped test. start() asks the same question, so
// a test that did not check beforehand gets this text as its error.
QString IrcServerFixture::missing(Kind kind, bool tls)
{
    if (isDownloaded(kind)) {
        if (tls)
            return QStringLiteral("%1 is run without TLS here").arg(packageName(kind));
        if (cachedDeb(kind).isEmpty())
            return QStringLiteral("%1 has not been downloaded into %2 (./run setup does it)")
                .arg(packageName(kind), QStringLiteral(GRIDWICK_DEB_CACHE));
        // Asked after the cache check, so an ordinary user without the package is told about the
        // download first.
        if (geteuid() != 0)
            return QStringLiteral("%1 runs in a private mount namespace, which needs root")
                .arg(packageName(kind));
        // unshare makes the namespace and dpkg unpacks the package; these are looked up in PATH,
        // unlike the daemons.
        for (const char *tool : {"unshare", "setpriv", "dpkg"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        }
        return {};
    }
    if (kind == Kind::Ngircd && ngircdPath().isEmpty())
        return QStringLiteral("ngircd is not installed (./run setup installs it)");
    if (kind == Kind::Inspircd && inspircdPath().isEmpty())
        return QStringLiteral("inspircd is not installed (./run setup installs it)");
    // The configuration for TLS loads this module by name, so inspircd without it could not open
    // the TLS port.
    if (tls && kind == Kind::Inspircd &&
        !QFile::exists(QStringLiteral("/usr/lib/inspircd/modules/m_ssl_gnutls.so")))
        return QStringLiteral("inspircd has no m_ssl_gnutls module");
    // makeCertificate() runs it for either installed daemon.
    if (tls && QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        return QStringLiteral("openssl is not installed (./run setup installs it)");
    return {};
}

// The port is 0 until start() has picked one, so this is of use only after that.
QString IrcServerFixture::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QString IrcServerFixture::tlsAddress() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_tlsPort);
}

// Gives the path whether or not the file exists yet; makeCertificate() creates it, and takes its
// presence as a sign that the work is done.
QString IrcServerFixture::caFile() const
{
    return m_dir.filePath(QStringLiteral("cert.pem"));
}

bool IrcServerFixture::heardQuit(const QString &nick) const
{
    const QRegularExpression line(
        QStringLiteral("User \"%1!\\S+\" unregistered \\(connection \\d+\\): Got QUIT")
            .arg(QRegularExpression::escape(nick)));
    return output().contains(line);
}

QString IrcServerFixture::output() const
{
    // readAll() empties the process's buffer, so what it returns is added to m_output, which is
    // mutable for this reason. Repeated calls then return the whole text and not just the news.
    if (m_process)
        m_output += m_process->readAll();
    QString all = QString::fromUtf8(m_output);
    // Read afresh on each call and kept out of m_output, or its text would pile up there. The
    // inspircd configuration directs its log to this file; when it does not exist, the printed
    // output is all there is.
    QFile log(m_dir.filePath(QStringLiteral("server.log")));
    if (log.open(QIODevice::ReadOnly))
        all += QString::fromUtf8(log.readAll());
    return all;
}

// After stop() or kill() there is no process object. A daemon that died by itself leaves one in
// the NotRunning state, noticed once the event loop or a waitFor call has run.
bool IrcServerFixture::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool IrcServerFixture::start(QString *error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    if (const QString why = missing(m_kind, m_options.tls); !why.isEmpty()) {
        *error = why;
        return false;
    }
    // Certificate and package are prepared outside the loop: they do not depend on the ports, so
    // all attempts share them.
    if (m_options.tls && !makeCertificate(error))
        return false;
    if (isDownloaded(m_kind) && !unpack(error))
        return false;
    // A port found free may be taken by a parallel test before the server binds it.
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        m_port = freeLoopbackPort();
        m_tlsPort = m_options.tls ? freeLoopbackPort() : 0;
        // The first probe is closed before the second one runs, so both may be given the same
        // number, and two listeners cannot share it. Such a draw uses up one attempt.
        if (m_port == 0 || (m_options.tls && (m_tlsPort == 0 || m_tlsPort == m_port)))
            continue;
        if (startOnce(error))
            return true;
    }
    return false;
}

// Needs an earlier start(), which chose the ports and prepared the certificate or package. The
// configuration is written again with the same ports, and output from before the restart is kept.
bool IrcServerFixture::restart(QString *error)
{
    stop();
    // The old socket may linger briefly; both servers bind with address reuse.
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        if (startOnce(error))
            return true;
    }
    return false;
}

void IrcServerFixture::stop()
{
    if (!m_process)
        return;
    terminateProcess(*m_process);
    // Taken before the process object goes, since unread output would be lost with it.
    m_output += m_process->readAll();
    m_process.reset();
}

void IrcServerFixture::kill()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // Collects the dead process and lets its last output arrive before it is read below.
        m_process->waitForFinished(5000);
    }
    m_output += m_process->readAll();
    m_process.reset();
}

// One attempt on the current ports. On failure no process is left behind, so the caller can simply
// try again.
bool IrcServerFixture::startOnce(QString *error)
{
    if (!writeConfig(error))
        return false;
    m_process = std::make_unique<QProcess>();
    // Errors and ordinary messages arrive as one stream, which output() returns as it came.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setWorkingDirectory(m_dir.path());
    QStringList args;
    QString program;
    const QString conf = m_dir.filePath(QStringLiteral("server.conf"));
    if (m_kind == Kind::Ngircd) {
        program = ngircdPath();
        // With -n ngircd stays in the foreground and logs to the console. QProcess therefore
        // follows the daemon itself, and heardQuit() finds the log lines in the output; a daemon
        // that forked away would look like one that exited.
        args = {QStringLiteral("-n"), QStringLiteral("-f"), conf};
    } else if (m_kind == Kind::Inspircd) {
        program = inspircdPath();
        // Kept in the foreground for the same reason as ngircd.
        args = {QStringLiteral("--config"), conf, QStringLiteral("--nofork"),
                QStringLiteral("--nopid")};
        // inspircd refuses to run as root unless told to.
        if (geteuid() == 0)
            args << QStringLiteral("--runasroot");
    } else {
        // The daemon sees its files where it was built to look for them (packaged_ircd.sh).
        program = QStringLiteral("unshare");
        // Private propagation keeps mounts made inside the namespace from showing up outside it.
        // The script gets the unpacked root and the fixture's folder; the daemon's own command
        // line follows the "--".
        args = {QStringLiteral("-m"),
                QStringLiteral("--propagation"),
                QStringLiteral("private"),
                QStringLiteral(GRIDWICK_PACKAGED_IRCD),
                m_dir.filePath(QStringLiteral("root")),
                m_dir.path(),
                QStringLiteral("--")};
        // The trailing slash is needed: file names are appended to this string directly.
        const QString var = m_dir.filePath(QStringLiteral("var/"));
        // Started from where it was unpacked: only its files are looked for in the system's
        // folders.
        const QString sbin = m_dir.filePath(QStringLiteral("root/usr/sbin/"));
        if (m_kind == Kind::Hybrid) {
            // The configuration path is the one seen inside the namespace; writeHybridConfig()
            // puts the file under etc in the fixture's folder.
            args << sbin + QStringLiteral("ircd-hybrid") << QStringLiteral("-foreground")
                 << QStringLiteral("-configfile") << QStringLiteral("/etc/ircd-hybrid/ircd.conf");
            // Points the files the daemon writes at the writable folder made by unpack(): "pid"
            // becomes "-pidfile" followed by <folder>/var/pid.
            for (const char *file : {"pid", "log", "kline", "dline", "xline", "resv"})
                args << QStringLiteral("-%1file").arg(QLatin1String(file))
                     << var + QLatin1String(file);
        } else {
            // In the foreground, and without the iauth helper (ident is asked directly).
            args << sbin + QStringLiteral("ircd") << QStringLiteral("-t") << QStringLiteral("-s");
        }
    }
    m_process->start(program, args);
    if (!m_process->waitForStarted(5000)) {
        *error = QStringLiteral("cannot start %1: %2").arg(program, m_process->errorString());
        m_process.reset();
        return false;
    }
    if (waitReady(error))
        return true;
    // Stopping first moves the last of the output into m_output, so the error text carries it.
    // That buffer is not cleared between attempts, so output of earlier attempts appears as well.
    stop();
    *error += QStringLiteral("\n") + output();
    return false;
}

bool IrcServerFixture::waitReady(QString *error)
{
    // Nothing to wait on but the port itself: try to connect until the server accepts, and
    // give up when it exits (a port taken meanwhile) or takes too long.
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    const QList<quint16> ports =
        m_options.tls ? QList<quint16>{m_port, m_tlsPort} : QList<quint16>{m_port};
    for (quint16 port : ports) {
        for (;;) {
            // Looked at before connecting, so that once the exit is known, another program
            // answering on the same port is not taken for this server.
            if (m_process->state() == QProcess::NotRunning) {
                m_output += m_process->readAll();
                *error = QStringLiteral("the server exited before it listened on %1").arg(port);
                return false;
            }
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(500)) {
                // A plain TCP connection is proof enough, on the TLS port too: no handshake is
                // tried.
                probe.abort();
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                *error = QStringLiteral("the server did not listen on %1 in time").arg(port);
                return false;
            }
            // Doubles as the pause between two tries, and notices an exit at once.
            m_process->waitForFinished(100);
        }
    }
    m_output += m_process->readAll();
    return true;
}

bool IrcServerFixture::makeCertificate(QString *error)
{
    // The certificate is its own authority, so making a new one on a second start() would break
    // clients that already trust the first.
    if (QFile::exists(caFile()))
        return true;
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                   m_dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"), caFile(),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")});
    // waitForFinished() is also false when openssl could not be started; the exit code means
    // something only after a normal exit.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl failed: ") + QString::fromUtf8(openssl.readAll());
        return false;
    }
    // A throw-away key for a loopback test server, read by a daemon that may run as nobody.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("key.pem")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ReadGroup | QFileDevice::ReadOther);
    return true;
}

bool IrcServerFixture::unpack(QString *error)
{
    const QString root = m_dir.filePath(QStringLiteral("root"));
    // The unpacked tree is reused by a later start().
    if (QFileInfo::exists(root))
        return true;
    QProcess dpkg;
    dpkg.setProcessChannelMode(QProcess::MergedChannels);
    // dpkg -x only extracts the files: nothing is registered as installed and no package script
    // runs, so there is no conflict with ngircd.
    dpkg.start(QStringLiteral("dpkg"), {QStringLiteral("-x"), cachedDeb(m_kind), root});
    if (!dpkg.waitForFinished(60000) || dpkg.exitStatus() != QProcess::NormalExit ||
        dpkg.exitCode() != 0) {
        *error = QStringLiteral("dpkg -x %1 failed: %2")
                     .arg(cachedDeb(m_kind), QString::fromUtf8(dpkg.readAll()));
        return false;
    }
    // The daemon runs as nobody: its own writable folder, beside the configuration.
    const QString var = m_dir.filePath(QStringLiteral("var"));
    QDir().mkpath(var);
    // Qt's permission flags are hexadecimal, one digit each for owner, user, group and other, so
    // 0x7777 grants read, write and execute to all of them.
    QFile::setPermissions(var, QFileDevice::Permissions(0x7777));
    return true;
}

bool IrcServerFixture::writeHybridConfig(QString *error)
{
    // The package's flood rules (a 2560-byte receive queue, five lines at once and then two a
    // second, at most ten messages a second to one user) or, for speed, none of them.
    const bool fast = m_options.fast;
    // Successive arg() calls fill the lowest remaining number, so their order must follow %1 to
    // %5. With fast, the receive queue is 8000 bytes, the auth block gains can_flood and the flood
    // count is 0; without it these are 2560, nothing and 10. A server name containing something
    // like "%2" would be filled in by a later call.
    const QByteArray conf =
        QStringLiteral(
            "serverinfo {\n"
            "  name = \"%1\"; sid = \"0GW\"; description = \"IRC Gridwick test server\";\n"
            "  network_name = \"GridwickTest\"; network_description = \"loopback only\";\n"
            "  hub = no; default_max_clients = 1000; max_nick_length = 20;\n"
            "};\n"
            "admin { name = \"tests\"; description = \"tests\"; email = \"<nobody@localhost>\"; "
            "};\n"
            "class {\n"
            "  name = \"users\"; ping_time = 120 seconds; number_per_ip_local = 1000;\n"
            "  number_per_ip_global = 1000; max_number = 1000; sendq = 1 megabyte;\n"
            "  recvq = %3 bytes;\n"
            "};\n"
            "listen { host = \"127.0.0.1\"; port = %2; };\n"
            "auth { user = \"*@*\"; class = \"users\";%4 };\n"
            "general {\n"
            "  disable_auth = yes; throttle_count = 1000; throttle_time = 0;\n"
            "  default_floodcount = %5; default_floodtime = 1 second;\n"
            "};\n"
            "log { use_logging = no; };\n")
            .arg(m_options.name)
            .arg(m_port)
            .arg(fast ? 8000 : 2560)
            .arg(fast ? QStringLiteral(" flags = can_flood;") : QString())
            .arg(fast ? 0 : 10)
            .toUtf8();
    const QString etc = m_dir.filePath(QStringLiteral("etc/ircd-hybrid"));
    // Succeeds when the folder is already there, as on a restart. A failure surfaces as the error
    // of the write that follows.
    QDir().mkpath(etc);
    return writeFile(etc + QStringLiteral("/ircd.conf"), conf, error) &&
           writeFile(etc + QStringLiteral("/ircd.motd"), "test server\n", error);
}

bool IrcServerFixture::writeIrc2Config(QString *error)
{
    // M: this server (name, SID); A: the administrative lines; Y: the class (ping frequency,
    // clients, send queue, per-host limits); I: who may connect; P: the port. The flood rule
    // (each line adds to a penalty the client must stay within) is compiled in.
    // (Joined, not arg()ed: the fields are separated by "%".)
    const QByteArray conf = "M%" + m_options.name.toUtf8() + "%%IRC Gridwick test server%%000A\n" +
                            "A%IRC Gridwick tests%loopback only%%%GridwickTest\n" +
                            "Y%1%120%%1000%1048576%1000.1000%1000.1000\n" +
                            "I%127.0.0.1/32%%%0%1\n" + "P%127.0.0.1%%%" +
                            QByteArray::number(m_port) + "%\n";
    const QString etc = m_dir.filePath(QStringLiteral("etc/ircd"));
    QDir().mkpath(etc);
    return writeFile(etc + QStringLiteral("/ircd.conf"), conf, error) &&
           writeFile(etc + QStringLiteral("/ircd.motd"), "test server\n", error);
}

bool IrcServerFixture::writeConfig(QString *error)
{
    if (m_kind == Kind::Hybrid)
        return writeHybridConfig(error);
    if (m_kind == Kind::Irc2)
        return writeIrc2Config(error);
    const QString dir = m_dir.path();
    QByteArray conf;
    if (m_kind == Kind::Ngircd) {
        // Started as root, ngircd drops to "nobody"; the pid file goes where it may write.
        const QString run = m_dir.filePath(QStringLiteral("run"));
        QDir().mkpath(run);
        QFile::setPermissions(run, QFileDevice::Permissions(0x7777));
        // The optional password line is filled in at %4, before [Limits], so that it belongs to
        // [Global]. MaxConnectionsIP is 0, meaning no limit, because the clients of a test all
        // come from 127.0.0.1.
        conf = QStringLiteral("[Global]\n"
                              "Name = %1\n"
                              "Info = IRC Gridwick test server\n"
                              "AdminInfo1 = IRC Gridwick tests\n"
                              "AdminInfo2 = loopback only\n"
                              "AdminEMail = nobody@localhost\n"
                              "Listen = 127.0.0.1\n"
                              "Ports = %2\n"
                              "MotdPhrase = \"test server\"\n"
                              "PidFile = %3/ngircd.pid\n"
                              "%4"
                              "[Limits]\n"
                              "MaxConnectionsIP = 0\n"
                              "MaxNickLength = 20\n"
                              "PingTimeout = 120\n"
                              "PongTimeout = 20\n")
                   .arg(m_options.name)
                   .arg(m_port)
                   .arg(run)
                   .arg(m_options.password.isEmpty()
                            ? QString()
                            : QStringLiteral("Password = %1\n").arg(m_options.password))
                   .toUtf8();
        // Has to be added before the next section header, since it is a setting of [Limits], the
        // section still open here.
        if (m_options.fast)
            conf += "MaxPenaltyTime = 0\n";
        // Ident and DNS lookups would hold up each registration; PAM would bring in the machine's
        // own accounts.
        conf += "[Options]\nPAM = no\nIdent = no\nDNS = no\n";
        if (m_options.tls) {
            conf += QStringLiteral("[SSL]\nCertFile = %1\nKeyFile = %2\nPorts = %3\n")
                        .arg(caFile(), m_dir.filePath(QStringLiteral("key.pem")))
                        .arg(m_tlsPort)
                        .toUtf8();
        }
    } else {
        // The flood numbers of the package's own <connect> block (threshold 10, one command a
        // second) with fakelag off, so that an excess flood kills rather than delays; or, for
        // speed, limits far out of the way.
        const QString flood =
            m_options.fast ? QStringLiteral("threshold=\"1000000\" commandrate=\"100000000\"")
                           : QStringLiteral("threshold=\"10\" commandrate=\"1000\"");
        // The user's input and output are left out of the log, which output() reads in full. At
        // most 50 clients may be connected at once, as they share one address.
        conf = QStringLiteral("<server name=\"%1\" description=\"IRC Gridwick test server\" "
                              "network=\"GridwickTest\">\n"
                              "<admin name=\"tests\" nick=\"tests\" email=\"nobody@localhost\">\n"
                              "<bind address=\"127.0.0.1\" port=\"%2\" type=\"clients\">\n"
                              "<connect allow=\"*\" timeout=\"60\" %3 fakelag=\"no\" "
                              "pingfreq=\"120\" hardsendq=\"1048576\" softsendq=\"65536\" "
                              "recvq=\"65536\" localmax=\"50\" globalmax=\"50\" "
                              "resolvehostnames=\"no\" useident=\"no\">\n"
                              "<dns server=\"127.0.0.1\" timeout=\"1\">\n"
                              "<module name=\"cap\">\n"
                              "<module name=\"monitor\">\n"
                              "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" "
                              "level=\"default\" target=\"%4/server.log\">\n")
                   .arg(m_options.name)
                   .arg(m_port)
                   .arg(flood, dir)
                   .toUtf8();
        // A second bind on its own port; the plain one stays open. The name "clients" ties that
        // bind to the profile holding the certificate.
        if (m_options.tls) {
            // Clients are asked for a certificate (and taken without one); sslinfo shows its
            // fingerprint in WHOIS.
            conf += QStringLiteral("<module name=\"ssl_gnutls\">\n"
                                   "<module name=\"sslinfo\">\n"
                                   "<sslinfo operonly=\"no\">\n"
                                   "<sslprofile name=\"clients\" provider=\"gnutls\" "
                                   "certfile=\"%1\" keyfile=\"%2\" hash=\"sha256\" "
                                   "requestclientcert=\"yes\">\n"
                                   "<bind address=\"127.0.0.1\" port=\"%3\" type=\"clients\" "
                                   "sslprofile=\"clients\">\n")
                        .arg(caFile(), m_dir.filePath(QStringLiteral("key.pem")))
                        .arg(m_tlsPort)
                        .toUtf8();
        }
    }
    return writeFile(m_dir.filePath(QStringLiteral("server.conf")), conf, error);
}

RawIrcClient::RawIrcClient(QString nick, QObject *parent)
    : QObject(parent), m_nick(std::move(nick)), m_socket(new QTcpSocket(this))
{
    // The socket is a child of this object and is deleted with it.
    connect(m_socket, &QTcpSocket::readyRead, this, &RawIrcClient::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &RawIrcClient::gone);
}

RawIrcClient::~RawIrcClient()
{
    // abort() makes the socket emit disconnected; cut off first, it cannot raise gone() from an
    // object that is half destroyed.
    m_socket->disconnect(this);
    m_socket->abort();
}

bool RawIrcClient::connectAndRegister(quint16 port, QString *error, int timeoutMs)
{
    // The time limit applies to connecting and to registering separately, so a call may take up to
    // twice as long.
    m_socket->connectToHost(QHostAddress::LocalHost, port);
    if (!m_socket->waitForConnected(timeoutMs)) {
        *error = m_socket->errorString();
        return false;
    }
    // A server checks the password when registration completes, so PASS has to come before NICK
    // and USER.
    if (!m_password.isEmpty())
        sendLine("PASS " + m_password);
    sendLine("NICK " + m_nick.toUtf8());
    // Each its own user, as every player is.
    sendLine("USER " + m_nick.toUtf8() + " 0 * :raw test client");
    const bool ok = waitForLine(
        [](const QByteArray &l) {
            // Replies begin with the server's name, so the second word is the numeric:
            // ":irc.gridwick.test 001 bob :Welcome" gives "001". 433 (nick in use) and 432 (bad
            // nick) end the wait early instead of letting it time out.
            const QList<QByteArray> w = l.split(' ');
            return w.size() > 1 && (w[1] == "001" || w[1] == "433" || w[1] == "432");
        },
        timeoutMs);
    // The wait tells that one of the three numerics came but not which, so the recorded lines are
    // searched for 001. Otherwise the last line received, such as the 433, explains the failure.
    for (const QByteArray &line : std::as_const(m_lines)) {
        const QList<QByteArray> w = line.split(' ');
        if (ok && w.size() > 1 && w[1] == "001")
            return true;
    }
    *error = QStringLiteral("not registered: %1")
                 .arg(QString::fromUtf8(m_lines.isEmpty() ? QByteArray() : m_lines.last()));
    return false;
}

void RawIrcClient::sendLine(const QByteArray &line)
{
    sendRaw(line + "\r\n");
}

void RawIrcClient::sendRaw(const QByteArray &bytes)
{
    m_socket->write(bytes);
    // Hands the bytes to the system now if it can, without waiting for the event loop, which the
    // test may not run next.
    m_socket->flush();
}

void RawIrcClient::quit(const QByteArray &message)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    sendLine("QUIT :" + message);
    // Waiting for the server to close lets it read the QUIT; dropping the connection at once could
    // make the departure look like a lost link. The abort() covers a server that does not close in
    // time.
    waitForDisconnect(5000);
    m_socket->abort();
}

bool RawIrcClient::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void RawIrcClient::onReadyRead()
{
    // A read may end in mid-line, so the rest stays in the buffer: "PING :a\r\nNOT" yields one
    // line and keeps "NOT" until more arrives.
    m_buffer += m_socket->readAll();
    for (;;) {
        const qsizetype lf = m_buffer.indexOf('\n');
        if (lf < 0)
            return;
        QByteArray line = m_buffer.left(lf);
        m_buffer.remove(0, lf + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        // Whatever follows "PING " is sent back unchanged, so "PING :x" is answered with "PONG
        // :x". The PING is recorded like any other line.
        if (line.startsWith("PING "))
            sendLine("PONG " + line.mid(5));
        // Recorded before the signal goes out, so a slot already finds the line in lines().
        m_lines << line;
        Q_EMIT lineReceived(line);
    }
}

bool RawIrcClient::waitForLine(const std::function<bool(const QByteArray &)> &match, int timeoutMs,
                               qsizetype from)
{
    // Lines that came before the call raise no signal again, so they are searched first. To ignore
    // earlier traffic, pass the count taken before sending a command; lines arriving from here on
    // are tested whatever `from` is.
    for (qsizetype i = from; i < m_lines.size(); ++i) {
        if (match(m_lines[i]))
            return true;
    }
    // A nested loop: our own slots append to m_lines meanwhile, and nothing else of ours
    // runs; the result is read from the flag alone.
    QEventLoop loop;
    bool found = false;
    // Several lines may arrive in one read, so the predicate can be called again after a match;
    // the flag stays set.
    const auto c = connect(this, &RawIrcClient::lineReceived, &loop, [&](const QByteArray &line) {
        if (match(line)) {
            found = true;
            loop.quit();
        }
    });
    // A lost connection ends the wait at once instead of running out the time.
    const auto g = connect(this, &RawIrcClient::gone, &loop, &QEventLoop::quit);
    // Tied to the loop, so a timer still pending when this returns dies with it.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    disconnect(c);
    disconnect(g);
    return found;
}

bool RawIrcClient::waitForDisconnect(int timeoutMs)
{
    // gone() would not come again for a socket already closed, and the loop would run until the
    // timeout.
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        return true;
    QEventLoop loop;
    connect(this, &RawIrcClient::gone, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Reads the state rather than which signal ended the loop: false means still connected at the
    // timeout, while a socket that is closing counts as disconnected.
    return m_socket->state() != QAbstractSocket::ConnectedState;
}

} // namespace testsupport
