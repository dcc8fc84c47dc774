#pragma once

#include "companion/irc_message.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

// A server the test speaks for, line by line: it records what the client sends on the
// current connection and writes what the test tells it to.
class ScriptedIrcServer : public QObject
{
    Q_OBJECT
public:
    ScriptedIrcServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *next = m_server.nextPendingConnection()) {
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

    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_connections; }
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

    QTcpServer m_server;
    QTcpSocket *m_conn = nullptr;
    QByteArray m_buffer;
    QList<QByteArray> m_lines;
    int m_connections = 0;
    int m_closed = 0;
};
