#pragma once

#include "companion/proto/irc_message.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>

// A server the test speaks for, line by line: it records what the client sends on the
// current connection and writes what the test tells it to. With a certificate it speaks
// TLS only, and asks the client for a certificate of its own (without checking it).
class ScriptedIrcServer : public QObject
{
    Q_OBJECT
public:
    struct Tls
    {
        QString certificateFile; // PEM
        QString keyFile;         // PEM, an EC key
    };

    explicit ScriptedIrcServer(const std::optional<Tls> &tls = std::nullopt)
    {
        if (tls) {
            auto *server = new QSslServer;
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(QSslCertificate::fromPath(tls->certificateFile).value(0));
            QFile key(tls->keyFile);
            key.open(QIODevice::ReadOnly);
            config.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
            config.setPeerVerifyMode(QSslSocket::QueryPeer);
            server->setSslConfiguration(config);
            connect(server, &QSslServer::startedEncryptionHandshake, this,
                    [this] { ++m_handshakes; });
            m_server.reset(server);
        } else {
            m_server = std::make_unique<QTcpServer>();
        }
        m_server->listen(QHostAddress::LocalHost, 0);
        // Over TLS a connection is pending once its handshake is done.
        connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *next = m_server->nextPendingConnection()) {
                if (m_conn)
                    m_conn->deleteLater();
                m_conn = next;
                m_lines.clear();
                m_buffer.clear();
                ++m_connections;
                connect(next, &QTcpSocket::readyRead, this, [this, next] { onReadyRead(next); });
                connect(next, &QTcpSocket::disconnected, this, [this, next] {
                    if (next == m_conn)
                        ++m_closed;
                });
            }
        });
    }

    quint16 port() const { return m_server->serverPort(); }
    // Connections whose TLS handshake began (over TLS), and those established: over TLS
    // only those whose handshake succeeded.
    int handshakes() const { return m_handshakes; }
    int connections() const { return m_connections; }
    // The client's certificate on the current connection, if it gave one.
    QSslCertificate peerCertificate() const
    {
        const auto *ssl = qobject_cast<const QSslSocket *>(m_conn);
        return ssl ? ssl->peerCertificate() : QSslCertificate();
    }
    int closed() const { return m_closed; }

    // Lines received on the current connection, without CR LF.
    QList<QByteArray> lines() const { return m_lines; }
    QList<irc::Message> messages() const
    {
        QList<irc::Message> out;
        for (const QByteArray &l : m_lines) {
            if (const auto m = irc::parseLine(l))
                out << *m;
        }
        return out;
    }
    // The index of the first message from `from` on with this command, or -1.
    qsizetype find(const QString &command, qsizetype from = 0) const
    {
        const QList<irc::Message> all = messages();
        for (qsizetype i = from; i < all.size(); ++i) {
            if (all[i].command == command)
                return i;
        }
        return -1;
    }
    bool has(const QString &command) const { return find(command) >= 0; }
    int count(const QString &command) const
    {
        int n = 0;
        for (const irc::Message &m : messages())
            n += m.command == command ? 1 : 0;
        return n;
    }
    irc::Message last(const QString &command) const
    {
        const QList<irc::Message> all = messages();
        for (qsizetype i = all.size() - 1; i >= 0; --i) {
            if (all[i].command == command)
                return all[i];
        }
        return {};
    }

    // Reads the connection until ready() holds, without running the event loop: nothing
    // the client has not written yet by itself can arrive meanwhile.
    bool readWithoutEventLoop(const std::function<bool()> &ready, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!ready()) {
            if (!m_conn || deadline.hasExpired() ||
                !m_conn->waitForReadyRead(int(deadline.remainingTime())))
                return ready();
        }
        return true;
    }

    void send(const QByteArray &line)
    {
        if (m_conn) {
            m_conn->write(line + "\r\n");
            m_conn->flush();
        }
    }
    void drop()
    {
        if (m_conn)
            m_conn->disconnectFromHost();
    }

private:
    void onReadyRead(QTcpSocket *socket)
    {
        if (socket != m_conn)
            return;
        m_buffer += socket->readAll();
        for (qsizetype lf; (lf = m_buffer.indexOf('\n')) >= 0;) {
            QByteArray line = m_buffer.left(lf);
            m_buffer.remove(0, lf + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            m_lines << line;
        }
    }

    std::unique_ptr<QTcpServer> m_server;
    QTcpSocket *m_conn = nullptr;
    int m_handshakes = 0;
    QByteArray m_buffer;
    QList<QByteArray> m_lines;
    int m_connections = 0;
    int m_closed = 0;
};

// SASL as the scripted server sees it: the parameters of the client's AUTHENTICATE lines on
// the current connection, in order.
inline QStringList authenticateParams(const ScriptedIrcServer &server)
{
    QStringList out;
    for (const irc::Message &m : server.messages()) {
        if (m.command == QLatin1String("AUTHENTICATE"))
            out << m.param(0);
    }
    return out;
}

// A SASL challenge as a server sends it: base64 in chunks of 400, "+" after a full last one.
inline void sendChallenge(ScriptedIrcServer &server, const QByteArray &message)
{
    const QByteArray b64 = message.toBase64();
    for (qsizetype i = 0; i < b64.size(); i += 400)
        server.send("AUTHENTICATE " + b64.mid(i, 400));
    if (b64.size() % 400 == 0)
        server.send("AUTHENTICATE +");
}
