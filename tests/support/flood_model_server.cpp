// The scripted server's lines, client -> server: CAP LS/REQ/END, AUTHENTICATE (SCRAM-SHA-256
// in chunks of 400), NICK, USER, PING, PONG, PRIVMSG, ISON, QUIT. Server -> client: CAP LS/ACK/
// NAK, AUTHENTICATE, 001-005, 422, 433, 401, 303, 421, 900, 903, 904, PONG, the relayed
// PRIVMSG, NOTICE "*** Message to NICK throttled due to flooding", ERROR.

#include "support/flood_model_server.h"

#include "support/scram_server.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

namespace testsupport {

// What the server keeps for one connection. m_clients holds it by plain pointer, and remove() or
// the destructor deletes it. Handling a line can end in remove(), so code that goes on afterwards
// has to look the pointer up in m_clients first. The socket belongs to the QTcpServer that
// accepted it.
struct FloodModelServer::Client
{
    QTcpSocket *socket = nullptr;
    std::unique_ptr<flood::Model> model; // null: no rule, every line parsed on arrival
    // Counts the messages sent to this client, whoever sends them; set when the server has a rule.
    std::optional<flood::TargetRule> target;
    // Bytes waiting for their line end while model is null.
    QByteArray unruled;
    QByteArray nick;
    QByteArray user;
    // While set, maybeRegister() holds registration back.
    bool capOpen = false;
    bool registered = false;
    bool loggedIn = false;
    std::optional<ScramServer> scram;
    // Base64 text of the SASL message being received, gathered over its chunks.
    QByteArray saslIn;
    // The client's proof was accepted and its closing answer is awaited; loggedIn is set when that
    // answer comes.
    bool scramVerified = false;
    qint64 connectedUs = 0;
};

namespace {

QByteArray upper(const QByteArray &text)
{
    return text.toUpper();
}

// The command and parameters of a client's line (a trailing one after " :").
struct Line
{
    QByteArray command;
    QList<QByteArray> params;
    // Empty for a parameter that was not sent, so handle() can read parameters without counting
    // them.
    QByteArray param(qsizetype i) const { return params.value(i); }
};

// Runs of blanks count as one, while the trailing parameter keeps its own: ":x privmsg bob :hi
// there" gives the command PRIVMSG and the parameters "bob" and "hi there".
Line split(const QByteArray &raw)
{
    Line line;
    QByteArray rest = raw;
    if (rest.startsWith(':')) {
        const qsizetype blank = rest.indexOf(' ');
        rest = blank < 0 ? QByteArray() : rest.mid(blank + 1);
    }
    while (!rest.isEmpty()) {
        if (rest.startsWith(':')) {
            line.params << rest.mid(1);
            break;
        }
        const qsizetype blank = rest.indexOf(' ');
        const QByteArray word = blank < 0 ? rest : rest.left(blank);
        rest = blank < 0 ? QByteArray() : rest.mid(blank + 1);
        if (word.isEmpty())
            continue;
        if (line.command.isEmpty())
            line.command = upper(word);
        else
            line.params << word;
    }
    return line;
}

} // namespace

// These texts are announced and nothing more: handle() does not enforce NICKLEN or MAXTARGETS.
// What the server does follows from the rule given to the constructor, which is independent of the
// identity.
FloodModelServer::Identity FloodModelServer::identityOf(flood::Family family)
{
    switch (family) {
    case flood::Family::Ircu:
        return {QStringLiteral("u2.10.12.10"),
                QStringList{QStringLiteral("WHOX"), QStringLiteral("WALLCHOPS"),
                            QStringLiteral("WALLVOICES"), QStringLiteral("USERIP"),
                            QStringLiteral("CPRIVMSG"), QStringLiteral("CPRIVNOTICE"),
                            QStringLiteral("SILENCE=15"), QStringLiteral("MODES=6"),
                            QStringLiteral("MAXCHANNELS=20"), QStringLiteral("NICKLEN=12"),
                            QStringLiteral("CHANTYPES=#&"), QStringLiteral("PREFIX=(ov)@+"),
                            QStringLiteral("CASEMAPPING=rfc1459"),
                            QStringLiteral("NETWORK=GridwickTest")}};
    case flood::Family::Hybrid:
        return {QStringLiteral("ircd-hybrid-8.2.43"),
                QStringList{QStringLiteral("CALLERID"), QStringLiteral("CASEMAPPING=ascii"),
                            QStringLiteral("DEAF=D"), QStringLiteral("KICKLEN=180"),
                            QStringLiteral("MODES=6"), QStringLiteral("NICKLEN=20"),
                            QStringLiteral("NETWORK=GridwickTest"), QStringLiteral("MAXTARGETS=4"),
                            QStringLiteral("CHANTYPES=#"), QStringLiteral("WHOX"),
                            QStringLiteral("KNOCK")}};
    case flood::Family::Ngircd:
        return {QStringLiteral("ngircd-26.1"),
                QStringList{QStringLiteral("RFC2812"), QStringLiteral("IRCD=ngIRCd"),
                            QStringLiteral("CHARSET=UTF-8"), QStringLiteral("CASEMAPPING=ascii"),
                            QStringLiteral("CHANTYPES=#&+"), QStringLiteral("NICKLEN=20"),
                            QStringLiteral("PENALTY"), QStringLiteral("FNC")}};
    }
    return unknownIdentity();
}

FloodModelServer::Identity FloodModelServer::unknownIdentity()
{
    return {QStringLiteral("gridwick-test-server-0.1"),
            QStringList{QStringLiteral("CASEMAPPING=ascii"), QStringLiteral("NICKLEN=20"),
                        QStringLiteral("CHANTYPES=#"), QStringLiteral("NETWORK=GridwickTest")}};
}

FloodModelServer::FloodModelServer(std::optional<flood::Family> rule, Identity identity,
                                   QObject *parent)
    : QObject(parent), m_rule(rule), m_identity(std::move(identity)),
      m_server(std::make_unique<QTcpServer>())
{
    m_clock.start();
    connect(m_server.get(), &QTcpServer::newConnection, this, &FloodModelServer::onNewConnection);
    // The rules run on the server's clock, not only when bytes arrive: lines held back are
    // parsed as their time comes.
    m_tick.setInterval(50);
    connect(&m_tick, &QTimer::timeout, this, &FloodModelServer::tick);
    m_tick.start();
}

FloodModelServer::~FloodModelServer()
{
    for (Client *client : std::as_const(m_clients)) {
        // The signals are cut first: abort() closes the socket at once, and no handler should run
        // for a client that is about to be deleted.
        client->socket->disconnect(this);
        client->socket->abort();
        delete client;
    }
}

// Port 0 lets the system pick a free port, which port() then reports. A failure writes through
// error, so it must point to a string.
bool FloodModelServer::listen(QString *error)
{
    if (m_server->listen(QHostAddress::LocalHost, 0))
        return true;
    *error = m_server->errorString();
    return false;
}

quint16 FloodModelServer::port() const
{
    return m_server->serverPort();
}

QString FloodModelServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

// A non-empty user is what switches SASL on; handle(), authenticate() and maybeRegister() test for
// it on each call.
void FloodModelServer::requireScram(const QByteArray &user, const QByteArray &password)
{
    m_saslUser = user;
    m_saslPassword = password;
}

void FloodModelServer::onNewConnection()
{
    // One signal can stand for several waiting connections, so the queue is emptied here.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto *client = new Client;
        client->socket = socket;
        client->connectedUs = m_clock.nsecsElapsed() / 1000;
        if (m_rule) {
            client->model = flood::makeModel(*m_rule, now());
            client->target.emplace(*m_rule);
        }
        m_clients << client;
        connect(socket, &QTcpSocket::readyRead, this, [this, client] { onReadyRead(client); });
        // Later, not from inside a write that found the client gone: the handler writing may
        // still hold it.
        connect(
            socket, &QTcpSocket::disconnected, this, [this, client] { remove(client); },
            Qt::QueuedConnection);
    }
}

void FloodModelServer::onReadyRead(Client *client)
{
    const QByteArray bytes = client->socket->readAll();
    // A limit broken here is merely recorded in the model; parse() below then drops the client.
    if (client->model)
        client->model->receive(bytes, now());
    else
        client->unruled += bytes;
    parse(client);
}

void FloodModelServer::tick()
{
    // A copy: parsing may drop clients.
    const QList<Client *> clients = m_clients;
    for (Client *client : clients) {
        if (m_clients.contains(client))
            parse(client);
    }
}

// Lines the model had parsed before a limit was broken are answered first, and the drop comes
// after them. handle() may delete the client, for instance when a required login is missing, hence
// the lookup before each line and again after the last.
void FloodModelServer::parse(Client *client)
{
    const QList<QByteArray> lines =
        client->model ? client->model->parse(now()) : flood::takeLines(client->unruled);
    for (const QByteArray &line : lines) {
        if (!m_clients.contains(client))
            return;
        handle(client, line);
    }
    if (m_clients.contains(client) && client->model && client->model->dropped())
        dropClient(client, *client->model->dropped());
}

void FloodModelServer::send(Client *client, const QByteArray &line)
{
    client->socket->write(line + "\r\n");
    // Pushes the reply out now instead of at the next return to the event loop.
    client->socket->flush();
}

void FloodModelServer::numeric(Client *client, const char *code, const QByteArray &rest)
{
    // Until NICK has come the addressee is "*", as in ":model.gridwick.test 451 * :You have not
    // registered".
    const QByteArray nick = client->nick.isEmpty() ? QByteArray("*") : client->nick;
    send(client, ':' + name().toUtf8() + ' ' + code + ' ' + nick + ' ' + rest);
}

FloodModelServer::Client *FloodModelServer::findNick(const QByteArray &nick) const
{
    for (Client *client : m_clients) {
        // Clients still registering are passed over, so they receive no messages and do not show
        // up in ISON.
        if (client->registered && upper(client->nick) == upper(nick))
            return client;
    }
    return nullptr;
}

// The order of the branches is the rule for unregistered clients: what stands above the 451 test
// is open to them, what stands below needs registration. Branches that call maybeRegister() do so
// as their last step, because the client may be gone afterwards.
void FloodModelServer::handle(Client *client, const QByteArray &raw)
{
    const Line line = split(raw);
    const QByteArray &cmd = line.command;
    const bool sasl = !m_saslUser.isEmpty();
    if (cmd == "CAP") {
        const QByteArray sub = upper(line.param(0));
        if (sub == "LS") {
            // From here registration waits for CAP END. A client that sends no CAP LS registers
            // with NICK and USER alone.
            client->capOpen = true;
            send(client, ":" + name().toUtf8() + " CAP * LS :" +
                             (sasl ? QByteArray("sasl=SCRAM-SHA-256") : QByteArray()));
        } else if (sub == "REQ") {
            // The request is taken or refused as a whole: "sasl" alone is acknowledged when an
            // account is set, while a list with another name in it gets NAK.
            const bool ok = sasl && line.param(1).trimmed() == "sasl";
            send(client,
                 ":" + name().toUtf8() + " CAP * " + (ok ? "ACK" : "NAK") + " :" + line.param(1));
        } else if (sub == "END") {
            client->capOpen = false;
            maybeRegister(client);
        }
    } else if (cmd == "AUTHENTICATE") {
        authenticate(client, line.param(0));
    } else if (cmd == "NICK") {
        const QByteArray nick = line.param(0);
        // Finding the client itself is no clash, so it can change the case of its own nick.
        if (Client *other = findNick(nick); other && other != client) {
            numeric(client, "433", nick + " :Nickname is already in use");
        } else if (client->registered) {
            // The announcement has to carry the old nick in front, so it goes out before the field
            // changes.
            send(client, ':' + client->nick + "!~" + client->user + "@127.0.0.1 NICK :" + nick);
            client->nick = nick;
        } else {
            client->nick = nick;
            maybeRegister(client);
        }
    } else if (cmd == "USER") {
        client->user = line.param(0);
        maybeRegister(client);
    } else if (cmd == "PING") {
        send(client, ':' + name().toUtf8() + " PONG " + name().toUtf8() + " :" + line.param(0));
    } else if (cmd == "PONG") {
    } else if (cmd == "QUIT") {
        send(client,
             "ERROR :Closing Link: " + client->nick + "[127.0.0.1] (Quit: " + line.param(0) + ')');
        // Closes once the pending ERROR line is written; remove() follows from the socket's
        // disconnected signal.
        client->socket->disconnectFromHost();
    } else if (!client->registered) {
        numeric(client, "451", ":You have not registered");
    } else if (cmd == "PRIVMSG") {
        Client *to = findNick(line.param(0));
        if (!to) {
            // accept() adds to the recipient's count, so it is asked after the recipient is known
            // to exist, once per message.
            numeric(client, "401", line.param(0) + " :No such nick/channel");
        } else if (to->target && !to->target->accept(now())) {
            m_throttled << QString::fromUtf8(client->nick + " -> " + to->nick);
            send(client, ':' + name().toUtf8() + " NOTICE " + client->nick + " :*** Message to " +
                             to->nick + " throttled due to flooding");
        } else {
            send(to, ':' + client->nick + "!~" + client->user + "@127.0.0.1 PRIVMSG " + to->nick +
                         " :" + line.param(1));
        }
    } else if (cmd == "ISON") {
        QList<QByteArray> online;
        for (const QByteArray &nicks : line.params) {
            // Splitting again covers both forms, "ISON bob ann" and "ISON :bob ann". The reply
            // gives each nick as its owner spells it.
            for (const QByteArray &nick : nicks.split(' ')) {
                if (const Client *other = findNick(nick))
                    online << other->nick;
            }
        }
        numeric(client, "303", ':' + online.join(' '));
    } else {
        numeric(client, "421", cmd + " :Unknown command");
    }
}

// One SCRAM login takes four messages from the client: the mechanism name, its first message, its
// final message with the proof, and a closing answer after it has seen the server's signature.
// scram, serverFirst and scramVerified tell which one is due. A failure clears the exchange, so
// the client has to start again with the mechanism name.
void FloodModelServer::authenticate(Client *client, const QByteArray &payload)
{
    if (m_saslUser.isEmpty() || client->registered)
        return;
    auto fail = [&] {
        client->scram.reset();
        client->saslIn.clear();
        numeric(client, "904", ":SASL authentication failed");
    };
    if (!client->scram) {
        if (payload != "SCRAM-SHA-256") {
            fail();
            return;
        }
        client->scram.emplace(m_saslPassword, QByteArray("gridwick-test-salt"));
        client->scramVerified = false;
        send(client, "AUTHENTICATE +");
        return;
    }
    if (payload != "+")
        client->saslIn += payload;
    // A chunk of exactly 400 means that more follows. 500 characters come as 400 and 100; 800 come
    // as 400, 400 and a lone "+", which adds nothing but ends the message.
    if (payload.size() == 400)
        return;
    const QByteArray message = QByteArray::fromBase64(client->saslIn);
    client->saslIn.clear();
    if (client->scramVerified) {
        // The client has checked our signature: the login is done.
        client->loggedIn = true;
        numeric(client, "900",
                client->nick + "!~" + client->user + "@127.0.0.1 " + m_saslUser +
                    " :You are now logged in as " + m_saslUser);
        numeric(client, "903", ":SASL authentication successful");
        return;
    }
    if (client->scram->serverFirst.isEmpty()) {
        // The commas on both sides make the name match whole: for the account bob,
        // "n,,n=bob,r=abc" passes and "n,,n=bobby,r=abc" does not.
        if (!message.contains(",n=" + m_saslUser + ',')) {
            fail();
            return;
        }
        send(client, "AUTHENTICATE " + client->scram->first(message).toBase64());
        return;
    }
    QByteArray signature;
    if (!client->scram->check(message, &signature)) {
        fail();
        return;
    }
    client->scramVerified = true;
    // Encoded twice: the signature is base64 inside the "v=" message, and AUTHENTICATE carries
    // that whole message as base64 again.
    send(client, "AUTHENTICATE " + QByteArray("v=" + signature.toBase64()).toBase64());
}

// Called after NICK, USER and CAP END, which may come in different orders; the call that finds the
// last condition met registers the client, and later calls return at once.
void FloodModelServer::maybeRegister(Client *client)
{
    if (client->registered || client->capOpen || client->nick.isEmpty() || client->user.isEmpty())
        return;
    if (!m_saslUser.isEmpty() && !client->loggedIn) {
        // This deletes the client, so callers must not touch it after maybeRegister(). The refusal
        // is listed in m_drops as well.
        dropClient(client, QStringLiteral("a login is required"));
        return;
    }
    client->registered = true;
    ++m_registrations;
    m_registrationTimesUs << m_clock.nsecsElapsed() / 1000 - client->connectedUs;
    // The model switches to its rules for registered clients before the welcome goes out. Lines it
    // had already handed over in the current batch are still handled.
    if (client->model)
        client->model->registered(now());
    const QByteArray host = name().toUtf8();
    numeric(client, "001",
            ":Welcome to the GridwickTest IRC Network " + client->nick + "!~" + client->user +
                "@127.0.0.1");
    numeric(client, "002",
            ":Your host is " + host + ", running version " + m_identity.version.toUtf8());
    numeric(client, "003", ":This server was created today");
    numeric(client, "004", host + ' ' + m_identity.version.toUtf8() + " iow beIklmnost");
    // At most 12 tokens go into one 005 line: the 14 of the ircu identity make two lines, of 12
    // and 2.
    for (qsizetype i = 0; i < m_identity.isupport.size(); i += 12) {
        numeric(client, "005",
                m_identity.isupport.mid(i, 12).join(QLatin1Char(' ')).toUtf8() +
                    " :are supported by this server");
    }
    numeric(client, "422", ":MOTD File is missing");
}

// The order matters: the ERROR line needs the client, remove() deletes it, and the socket pointer
// saved before that is still valid because its deletion is deferred. disconnectFromHost() then
// lets the ERROR line go out before closing.
void FloodModelServer::dropClient(Client *client, const QString &why)
{
    m_drops << QString::fromUtf8(client->nick) + QStringLiteral(": ") + why;
    send(client, "ERROR :Closing Link: " + client->nick + "[127.0.0.1] (" + why.toUtf8() + ')');
    QTcpSocket *socket = client->socket;
    remove(client);
    socket->disconnectFromHost();
}

void FloodModelServer::remove(Client *client)
{
    // A second call for the same pointer ends here without reading through it, as when a
    // disconnected signal comes in after dropClient().
    if (!m_clients.removeOne(client))
        return;
    client->socket->disconnect(this);
    // Deferred, because this can run inside the socket's own readyRead handler.
    client->socket->deleteLater();
    delete client;
}

} // namespace testsupport
