#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class QTcpSocket;

namespace testsupport {

// A real IRC server from the distribution's packages, run in a private temporary folder on
// free loopback ports for the life of one test. Not copyable.
//
// ngircd and inspircd are installed. ircd-hybrid and ircd-irc2 conflict with ngircd as
// packages: `./run setup` downloads their .deb files into the cache (GRIDWICK_DEB_CACHE), and
// the fixture unpacks one with dpkg -x into its folder and runs it from there inside a private
// mount namespace that puts the unpacked files where the daemon looks for them
// (packaged_ircd.sh), as nobody. That takes root.
class IrcServerFixture
{
public:
    enum class Kind
    {
        Ngircd,
        Inspircd,
        Hybrid, // ircd-hybrid 8
        Irc2    // ircd-irc2 2.11 (IRCnet's server)
    };
    // "ngircd", "inspircd", "hybrid", "irc2": for row names and messages.
    static QString kindName(Kind kind);

    struct Options
    {
        // Off: the flood protection the package ships with (for the pacing tests). On: penalties
        // and flood limits out of the way, so that tests run at full speed. (ircd-irc2's
        // penalties are compiled in: it always paces.)
        bool fast = true;
        // Also listen with TLS, on a certificate for 127.0.0.1/localhost generated for this
        // server alone (see caFile()). inspircd asks clients for a certificate and shows its
        // SHA-256 fingerprint in WHOIS (276).
        bool tls = false;
        // A server name other than the default, e.g. to tell two servers apart.
        QString name = QStringLiteral("irc.gridwick.test");
        // ngircd only: the server password (PASS) every client must give.
        QString password;
    };

    explicit IrcServerFixture(Kind kind);
    IrcServerFixture(Kind kind, Options options);
    ~IrcServerFixture();
    IrcServerFixture(const IrcServerFixture &) = delete;
    IrcServerFixture &operator=(const IrcServerFixture &) = delete;

    // Empty when the daemon (and openssl, for TLS) is installed; otherwise why not, for a
    // QSKIP.
    static QString missing(Kind kind, bool tls = false);

    // Picks free ports (kept for later restarts), writes the configuration and waits until
    // the server accepts connections.
    bool start(QString *error);
    // SIGTERM, then SIGKILL when it does not go.
    void stop();
    // SIGKILL at once, as a crash would: no goodbye to the clients.
    void kill();
    // The same ports again: clients that reconnect find it where it was.
    bool restart(QString *error);
    bool isRunning() const;

    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }
    // "127.0.0.1:PORT", as --server takes it.
    QString address() const;
    QString tlsAddress() const;
    // The certificate the TLS port presents; trust it with --tls-ca.
    QString caFile() const;
    QString folder() const { return m_dir.path(); }
    // What the server printed (and logged) so far, for failure messages.
    QString output() const;
    // ngircd's log says nick left with a QUIT of its own (not a dropped connection).
    bool heardQuit(const QString &nick) const;

private:
    bool startOnce(QString *error);
    // The unpacked package of a downloaded daemon, in the fixture's folder.
    bool unpack(QString *error);
    bool writeConfig(QString *error);
    bool writeHybridConfig(QString *error);
    bool writeIrc2Config(QString *error);
    bool makeCertificate(QString *error);
    bool waitReady(QString *error);

    Kind m_kind;
    Options m_options;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    mutable QByteArray m_output;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
};

// A loopback TCP port that was free a moment ago.
quint16 freeLoopbackPort();

// A bare IRC client on a plain socket, written without our own IRC code: it registers,
// answers PING and records every line, so that a test can hold a nick, send exactly the
// lines it wants and see what a server relays.
class RawIrcClient : public QObject
{
    Q_OBJECT
public:
    explicit RawIrcClient(QString nick, QObject *parent = nullptr);
    ~RawIrcClient() override;

    // Connects and waits for 001 (running the event loop meanwhile).
    bool connectAndRegister(quint16 port, QString *error, int timeoutMs = 15000);
    // A server password (PASS) to give when registering: a bouncer's "user:password".
    void setPassword(const QByteArray &password) { m_password = password; }
    // CR LF is added.
    void sendLine(const QByteArray &line);
    // Bytes written as they are, for a burst in one write.
    void sendRaw(const QByteArray &bytes);
    void quit(const QByteArray &message = "bye");
    bool isConnected() const;

    QList<QByteArray> lines() const { return m_lines; }
    // Waits (running the event loop) until a line from index `from` on matches.
    bool waitForLine(const std::function<bool(const QByteArray &)> &match, int timeoutMs,
                     qsizetype from = 0);
    bool waitForDisconnect(int timeoutMs);
    QString nick() const { return m_nick; }

Q_SIGNALS:
    void lineReceived(const QByteArray &line);
    void gone();

private:
    void onReadyRead();

    QString m_nick;
    QByteArray m_password;
    QTcpSocket *m_socket;
    QByteArray m_buffer;
    QList<QByteArray> m_lines;
};

} // namespace testsupport
