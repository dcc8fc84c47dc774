/*
 * Puts a real ZNC, or a plain TCP relay, between a test's client and an IRC server. Starting the
 * bouncer picks a port, writes the configuration with it, launches ZNC and then polls twice under
 * one 30 s deadline: first for the listening port, then for the users' nicks on the upstream
 * server. The relay pairs each accepted socket with an outgoing one and copies bytes both ways
 * through signal handlers, so it needs a running event loop. Its links are raw pointers that
 * belong to the relay and are freed when it is cut or destroyed.
 */
#include "support/bouncer_fixture.h"

#include "support/irc_server_fixture.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <unistd.h>

namespace testsupport {

namespace {

QString zncPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("znc"));
}

} // namespace

BouncerFixture::BouncerFixture(QString upstream)
    : m_upstream(std::move(upstream)), m_dir(QDir::tempPath() + QStringLiteral("/gw-znc-XXXXXX"))
{
}

BouncerFixture::~BouncerFixture()
{
    stop();
}

QString BouncerFixture::missing()
{
    if (zncPath().isEmpty())
        return QStringLiteral("znc is not installed (./run setup installs it)");
    // setpriv matters for root alone, since start() uses it just there to run ZNC as nobody.
    if (geteuid() == 0 && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv is not installed");
    return {};
}

QString BouncerFixture::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QString BouncerFixture::passwordOf(const User &user)
{
    return user.name + QLatin1Char(':') + user.password;
}

QString BouncerFixture::output() const
{
    // Reading drains the buffer: a second call gives what has come since the first, and after
    // stop() there is nothing to read.
    return m_process ? QString::fromUtf8(m_process->readAll()) : QString();
}

bool BouncerFixture::writeConfig(const QList<User> &users, QString *error)
{
    const QString upstreamHost = m_upstream.section(QLatin1Char(':'), 0, 0);
    const QString upstreamPort = m_upstream.section(QLatin1Char(':'), 1);
    // Reconnects and new connections at once, and ZNC's own pacing towards the upstream
    // server out of the way: the tests pace, and watch what the bouncer keeps or loses.
    QByteArray conf = "Version = 1.8\n"
                      "ConnectDelay = 0\n"
                      "ServerThrottle = 0\n"
                      "<Listener l>\n"
                      "    Host = 127.0.0.1\n"
                      "    Port = " +
                      QByteArray::number(m_port) +
                      "\n"
                      "    IPv4 = true\n"
                      "    IPv6 = false\n"
                      "    SSL = false\n"
                      "    AllowWeb = false\n"
                      "</Listener>\n";
    for (const User &user : users) {
        // ZNC hashes the password followed by the salt, so the Salt line must hold the very bytes
        // that were hashed here.
        const QByteArray salt = "gridwick";
        const QByteArray hash =
            QCryptographicHash::hash(user.password.toUtf8() + salt, QCryptographicHash::Sha256)
                .toHex();
        const QByteArray name = user.name.toUtf8();
        // The name serves as user, nick and ident, so it must be valid as each of them. Were the
        // nick taken upstream, ZNC would fall back to the name with "_", and start() would go on
        // waiting for the plain name.
        conf += "<User " + name + ">\n" + "    <Pass password>\n" + "        Method = SHA256\n" +
                "        Hash = " + hash + "\n" + "        Salt = " + salt + "\n" +
                "    </Pass>\n" + "    Nick = " + name + "\n" + "    AltNick = " + name + "_\n" +
                "    Ident = " + name + "\n" + "    RealName = " + name + "\n" +
                "    <Network net>\n" + "        Server = " + upstreamHost.toUtf8() + ' ' +
                upstreamPort.toUtf8() + "\n" + "        FloodRate = 100.00\n" +
                "        FloodBurst = 100\n" + "    </Network>\n" + "</User>\n";
    }
    QDir().mkpath(m_dir.filePath(QStringLiteral("configs")));
    QFile file(m_dir.filePath(QStringLiteral("configs/znc.conf")));
    // What write() leaves in QFile's buffer reaches the disk when file is destroyed on return,
    // before start() launches ZNC.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(conf) != conf.size()) {
        *error = QStringLiteral("cannot write the ZNC configuration");
        return false;
    }
    return true;
}

bool BouncerFixture::start(const QList<User> &users, QString *error)
{
    if (const QString why = missing(); !why.isEmpty()) {
        *error = why;
        return false;
    }
    // The port comes before the configuration, which names it; 0 counts as no port found.
    m_port = freeLoopbackPort();
    if (!m_dir.isValid() || m_port == 0 || !writeConfig(users, error))
        return false;
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // In the foreground ZNC stays this QProcess's child, so its state, its output and its end can
    // be followed through m_process.
    QStringList args = {QStringLiteral("--foreground"), QStringLiteral("--datadir"), m_dir.path()};
    QString program = zncPath();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_dir.path());
    m_process->setProcessEnvironment(env);
    if (geteuid() == 0) {
        // ZNC makes root wait 30 s before it starts; as nobody it starts at once.
        QProcess chown;
        // Done after the configuration is written, so that nobody owns that file too and ZNC can
        // write to its data folder.
        chown.start(QStringLiteral("chown"),
                    {QStringLiteral("-R"), QStringLiteral("nobody:nogroup"), m_dir.path()});
        chown.waitForFinished();
        // The program moves in front of its own arguments, then setpriv's options in front of
        // both: setpriv --reuid=nobody --regid=nogroup --clear-groups znc --foreground --datadir
        // DIR.
        args.prepend(program);
        args = QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                           QStringLiteral("--clear-groups")} +
               args;
        program = QStringLiteral("setpriv");
    }
    m_process->start(program, args);
    if (!m_process->waitForStarted(5000)) {
        *error = QStringLiteral("cannot start znc: ") + m_process->errorString();
        return false;
    }
    // Listening, then every user on the upstream server.
    const QDeadlineTimer deadline(30000);
    // A fresh socket for each try. A refused connection fails quickly, so the wait at the end of
    // the round sets the pace; it ends early when ZNC exits, and the next round then reports that
    // with its output.
    for (;;) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200))
            break;
        if (m_process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            *error = QStringLiteral("znc did not listen:\n") + output();
            return false;
        }
        m_process->waitForFinished(100);
    }
    // Registers on the upstream server itself, not through the bouncer, so it sees the users as
    // others there see them.
    RawIrcClient watcher(QStringLiteral("zncwatch"));
    if (!watcher.connectAndRegister(m_upstream.section(QLatin1Char(':'), 1).toUShort(), error))
        return false;
    QByteArray names;
    for (const User &user : users)
        names += ' ' + user.name.toUtf8();
    for (;;) {
        // Taken before the question is sent, so that the 303 of an earlier round does not pass for
        // the new answer.
        const qsizetype from = watcher.lines().size();
        // names starts with a blank, which mid(1) drops: for alice and bob the line is "ISON
        // :alice bob".
        watcher.sendLine("ISON :" + names.mid(1));
        if (watcher.waitForLine([](const QByteArray &l) { return l.contains(" 303 "); }, 5000,
                                from)) {
            const QByteArray answer = watcher.lines().last();
            bool all = true;
            // ":server 303 zncwatch :alice bob" ends in "alice bob" after its last colon.
            // Splitting that at blanks compares whole nicks, so bob is not found in bobby; the
            // case has to match.
            for (const User &user : users)
                all = all && answer.split(':').last().split(' ').contains(user.name.toUtf8());
            if (all)
                break;
        }
        if (deadline.hasExpired()) {
            *error =
                QStringLiteral("the ZNC users did not reach the upstream server:\n") + output();
            return false;
        }
        QTest::qWait(100);
    }
    watcher.quit();
    return true;
}

void BouncerFixture::stop()
{
    if (!m_process)
        return;
    // Ended before the QProcess is destroyed, whose destructor would kill a process still running.
    // A second stop() finds no process and returns.
    terminateProcess(*m_process);
    m_process.reset();
}

// The QPointers turn null when a socket is deleted, which the handlers check before they touch
// either side.
struct TcpRelay::Link
{
    QPointer<QTcpSocket> inner; // from the client
    QPointer<QTcpSocket> outer; // to the address
};

TcpRelay::TcpRelay(QString host, quint16 port, QObject *parent)
    : QObject(parent), m_host(std::move(host)), m_port(port),
      m_server(std::make_unique<QTcpServer>())
{
    connect(m_server.get(), &QTcpServer::newConnection, this, &TcpRelay::onNewConnection);
}

TcpRelay::~TcpRelay()
{
    cut();
}

bool TcpRelay::listen(QString *error)
{
    // Port 0 lets the system choose; port() and address() have the real number once this has
    // succeeded.
    if (m_server->listen(QHostAddress::LocalHost, 0))
        return true;
    *error = m_server->errorString();
    return false;
}

quint16 TcpRelay::port() const
{
    return m_server->serverPort();
}

QString TcpRelay::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

void TcpRelay::onNewConnection()
{
    while (QTcpSocket *inner = m_server->nextPendingConnection()) {
        // The server goes on listening while cut, so a client's connect may succeed before the
        // abort ends it. Such a connection is not counted.
        if (m_cut) {
            inner->abort();
            inner->deleteLater();
            continue;
        }
        ++m_connections;
        // The link stays in m_links until cut(), even when its sockets have closed before, so the
        // handlers' raw pointer holds as long as they are connected.
        auto *link = new Link{inner, new QTcpSocket(this)};
        m_links << link;
        QTcpSocket *outer = link->outer;
        inner->setParent(this);
        connect(inner, &QTcpSocket::readyRead, this, [link] {
            if (link->inner && link->outer)
                link->outer->write(link->inner->readAll());
        });
        // Bytes already in inner's buffer raise no new readyRead, so they are passed on once the
        // way out is up.
        connect(outer, &QTcpSocket::connected, this, [link] {
            if (link->inner && link->outer)
                link->outer->write(link->inner->readAll());
        });
        connect(outer, &QTcpSocket::readyRead, this, [link] {
            if (link->inner && link->outer)
                link->inner->write(link->outer->readAll());
        });
        // One side's end closes the other. The abort raises disconnected there and comes back
        // here, where both sockets are closed and abort() does nothing more.
        auto close = [link] {
            if (link->inner)
                link->inner->abort();
            if (link->outer)
                link->outer->abort();
        };
        connect(inner, &QTcpSocket::disconnected, this, close);
        connect(outer, &QTcpSocket::disconnected, this, close);
        outer->connectToHost(m_host, m_port);
    }
}

void TcpRelay::cut()
{
    // Set first, so that a client that connects again in answer to the abort is refused.
    m_cut = true;
    const QList<Link *> links = m_links;
    m_links.clear();
    for (Link *link : links) {
        for (QTcpSocket *socket : {link->inner.data(), link->outer.data()}) {
            if (socket) {
                // Before the abort, whose disconnected signal would otherwise run the close
                // handler on a link about to be deleted.
                socket->disconnect(this);
                socket->abort();
                // Deleted later, since cut() may be reached from a signal of this very socket.
                socket->deleteLater();
            }
        }
        delete link;
    }
}

void TcpRelay::resume()
{
    // New connections pass again; those that were cut stay closed, and their clients have to
    // connect anew.
    m_cut = false;
}

} // namespace testsupport
