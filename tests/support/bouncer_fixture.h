#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QTcpServer;
class QTcpSocket;

namespace testsupport {

// ZNC from Debian's package, a bouncer in front of one upstream IRC server: each user of it
// has one network there, reached as soon as ZNC starts, and keeps its nick on that server while
// no client of the user is attached. Run in a private temporary folder on a free loopback
// port, as nobody when started as root (ZNC asks root to wait 30 s). Not copyable.
class BouncerFixture
{
public:
    struct User
    {
        QString name; // also the nick it keeps upstream
        QString password;
    };

    explicit BouncerFixture(QString upstream); // "127.0.0.1:PORT"
    ~BouncerFixture();
    BouncerFixture(const BouncerFixture &) = delete;
    BouncerFixture &operator=(const BouncerFixture &) = delete;

    // Empty when znc is installed; otherwise why not, for a QSKIP.
    static QString missing();

    // Writes the configuration and waits until ZNC listens and every user is on the upstream
    // server (seen there by a client the fixture attaches and detaches).
    bool start(const QList<User> &users, QString *error);
    void stop();

    quint16 port() const { return m_port; }
    QString address() const;
    // What a client of user gives as its server password: "user:password".
    static QString passwordOf(const User &user);
    QString output() const;

private:
    bool writeConfig(const QList<User> &users, QString *error);

    QString m_upstream;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

// A loopback TCP relay to one address, that a test can cut: the connections through it are
// closed at once, as a lost network would close them, and new ones refused until resumed.
class TcpRelay : public QObject
{
    Q_OBJECT
public:
    TcpRelay(QString host, quint16 port, QObject *parent = nullptr);
    ~TcpRelay() override;

    bool listen(QString *error);
    quint16 port() const;
    QString address() const;

    void cut();
    void resume();
    int connections() const { return m_connections; }

private:
    struct Link;
    void onNewConnection();

    QString m_host;
    quint16 m_port;
    std::unique_ptr<QTcpServer> m_server;
    QList<Link *> m_links;
    bool m_cut = false;
    int m_connections = 0;
};

} // namespace testsupport
