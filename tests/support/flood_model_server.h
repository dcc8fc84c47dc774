#pragma once

#include "support/flood_model.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace testsupport {

// A scripted IRC server, written for the tests, that holds every client to one server
// family's flood rule (flood_model.h) and says of itself what that family says (its 004
// version and 005 tokens), or what a server of no family we know would. It registers clients
// (CAP LS with an empty list, or SASL SCRAM-SHA-256 when given an account, then NICK and
// USER), answers PING and ISON, and relays PRIVMSG between its clients with their
// nick!~user@127.0.0.1 in front; a client that breaks the rule gets the family's ERROR and is
// dropped, as the real server would drop it. Everything else is answered 421.
class FloodModelServer : public QObject
{
    Q_OBJECT
public:
    // What 004 and 005 say of the server.
    struct Identity
    {
        QString version;
        QStringList isupport; // 005 tokens, NICKLEN among them
    };
    static Identity identityOf(flood::Family family);
    // A server whose version and tokens match no family.
    static Identity unknownIdentity();

    // Without a rule every line is parsed at once.
    FloodModelServer(std::optional<flood::Family> rule, Identity identity,
                     QObject *parent = nullptr);
    ~FloodModelServer() override;

    bool listen(QString *error);
    quint16 port() const;
    QString address() const; // "127.0.0.1:PORT"
    // From now on SASL is offered (PLAIN is refused) and a login is needed to register.
    void requireScram(const QByteArray &user, const QByteArray &password);

    // "nick: the server's words" for every client dropped for flooding, in order.
    QStringList drops() const { return m_drops; }
    // "from -> to" for every message the server did not relay under a rule for what a user
    // may be sent.
    QStringList throttled() const { return m_throttled; }
    // Clients registered so far, over the server's life.
    int registrations() const { return m_registrations; }
    // For each of them, the microseconds from its connection to its 001.
    QList<qint64> registrationTimesUs() const { return m_registrationTimesUs; }
    QString name() const { return QStringLiteral("model.gridwick.test"); }

private:
    struct Client;

    void onNewConnection();
    void onReadyRead(Client *client);
    void tick();
    void parse(Client *client);
    void handle(Client *client, const QByteArray &line);
    void authenticate(Client *client, const QByteArray &payload);
    void maybeRegister(Client *client);
    void send(Client *client, const QByteArray &line);
    void numeric(Client *client, const char *code, const QByteArray &rest);
    void dropClient(Client *client, const QString &why);
    void remove(Client *client);
    Client *findNick(const QByteArray &nick) const;
    qint64 now() const { return m_clock.elapsed(); }

    std::optional<flood::Family> m_rule;
    Identity m_identity;
    std::unique_ptr<QTcpServer> m_server;
    QList<Client *> m_clients;
    QTimer m_tick;
    QElapsedTimer m_clock;
    QStringList m_drops;
    QStringList m_throttled;
    int m_registrations = 0;
    QList<qint64> m_registrationTimesUs;
    QByteArray m_saslUser;
    QByteArray m_saslPassword;
};

} // namespace testsupport
