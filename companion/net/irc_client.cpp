#include "companion/net/irc_client.h"

#include "companion/proto/game_command.h"
#include "companion/net/status_line.h"
#include "companion/auth/sts_store.h"
#include "companion/auth/tls_pin.h"

#include <QDateTime>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>

namespace {

constexpr qsizetype kSaslChunk = 400;
// A server's SASL challenge, whole: SCRAM's are below 200 bytes.
constexpr qsizetype kMaxSaslChallenge = 8192;

// The numerics we act on, under their names in the IRC documents.
namespace numeric {
constexpr QLatin1String kRplWelcome("001");
constexpr QLatin1String kRplIsupport("005");
constexpr QLatin1String kRplIson("303");
constexpr QLatin1String kRplEndOfMotd("376");
constexpr QLatin1String kErrUnknownCommand("421");
constexpr QLatin1String kErrNoMotd("422");
constexpr QLatin1String kErrErroneusNickname("432");
constexpr QLatin1String kErrNicknameInUse("433");
constexpr QLatin1String kErrNickCollision("436");
constexpr QLatin1String kErrNotRegistered("451");
constexpr QLatin1String kRplMonOnline("730");
constexpr QLatin1String kRplMonOffline("731");
constexpr QLatin1String kErrMonListFull("734");
constexpr QLatin1String kRplSaslSuccess("903");
constexpr QLatin1String kErrSaslFail("904");
constexpr QLatin1String kErrSaslTooLong("905");
constexpr QLatin1String kErrSaslAborted("906");
constexpr QLatin1String kErrSaslAlready("907");
} // namespace numeric

// The capabilities whose offer we look at; the rest of a server's list is not kept.
bool isUsedCap(const QString &name)
{
    return name == QLatin1String("sasl") || name == QLatin1String("sts");
}
constexpr int kMaxNickAttempts = 30;

QString maskedLine(const QByteArray &line)
{
    // Secrets never reach a log: the server password and every SASL payload, ours and the
    // server's (a SCRAM challenge carries the salt).
    QByteArray shown = line;
    while (shown.endsWith('\n') || shown.endsWith('\r'))
        shown.chop(1);
    qsizetype start = 0;
    if (shown.startsWith(':')) {
        const qsizetype blank = shown.indexOf(' ');
        start = blank < 0 ? shown.size() : blank + 1;
    }
    const QByteArray upper = shown.mid(start).toUpper();
    if (upper.startsWith("PASS ")) {
        shown = shown.left(start) + "PASS ****";
    } else if (upper.startsWith("AUTHENTICATE ")) {
        static const QByteArray kShown[] = {"AUTHENTICATE PLAIN", "AUTHENTICATE SCRAM-SHA-256",
                                            "AUTHENTICATE EXTERNAL", "AUTHENTICATE +",
                                            "AUTHENTICATE *"};
        if (std::find(std::begin(kShown), std::end(kShown), upper) == std::end(kShown))
            shown = shown.left(start) + "AUTHENTICATE ****";
    }
    return printable(QString::fromUtf8(shown), 1024);
}

// RFC 1459 case mapping, which every network we know of uses for nicks.
QString foldNick(const QString &nick)
{
    QString out = nick.toLower();
    for (QChar &c : out) {
        switch (c.unicode()) {
        case '[':
            c = QLatin1Char('{');
            break;
        case ']':
            c = QLatin1Char('}');
            break;
        case '\\':
            c = QLatin1Char('|');
            break;
        case '~':
            c = QLatin1Char('^');
            break;
        default:
            break;
        }
    }
    return out;
}

} // namespace

IrcClient::IrcClient(IrcSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)),
      m_bucket(TokenBucket::steadyClock(), m_settings.burst, m_settings.lineIntervalMs),
      m_pongBucket(TokenBucket::steadyClock(), 1, m_settings.lineIntervalMs),
      m_units(m_settings.maxQueuedUnits), m_pumpTimer(new QTimer(this)),
      m_reconnectTimer(new QTimer(this)), m_registerTimer(new QTimer(this)),
      m_idleTimer(new QTimer(this)), m_regainTimer(new QTimer(this)), m_quitTimer(new QTimer(this)),
      m_drainTimer(new QTimer(this)), m_watchTimer(new QTimer(this)),
      m_capWaitTimer(new QTimer(this)),
      m_backoffMs(m_settings.firstBackoffMs)
{
    m_pumpTimer->setSingleShot(true);
    connect(m_pumpTimer, &QTimer::timeout, this, &IrcClient::pump);
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, &IrcClient::connectNow);
    m_registerTimer->setSingleShot(true);
    connect(m_registerTimer, &QTimer::timeout, this,
            [this] { dropConnection(QStringLiteral("registration timed out")); });
    m_idleTimer->setSingleShot(true);
    connect(m_idleTimer, &QTimer::timeout, this, [this] {
        if (m_conn.pingSent) {
            dropConnection(QStringLiteral("the server stopped answering"));
            return;
        }
        m_conn.pingSent = true;
        sendControl(QStringLiteral("PING"), {QStringLiteral("gridwick")}, true);
        m_idleTimer->start(int(m_settings.idleTimeoutMs));
    });
    m_regainTimer->setInterval(int(qMax<qint64>(m_settings.nickRetryMs, 100)));
    connect(m_regainTimer, &QTimer::timeout, this, &IrcClient::tryOwnNick);
    m_watchTimer->setInterval(int(qMax<qint64>(m_settings.watchIntervalMs, 100)));
    connect(m_watchTimer, &QTimer::timeout, this, &IrcClient::askIson);
    m_capWaitTimer->setSingleShot(true);
    connect(m_capWaitTimer, &QTimer::timeout, this,
            [this] { releaseRegistration(QStringLiteral("no answer to CAP LS")); });
    m_quitTimer->setSingleShot(true);
    connect(m_quitTimer, &QTimer::timeout, this, [this] {
        if (m_socket)
            m_socket->abort();
        onSocketGone(QStringLiteral("quit"));
    });
    m_drainTimer->setSingleShot(true);
    connect(m_drainTimer, &QTimer::timeout, this, [this] {
        if (!m_drainingQuit)
            return;
        const QString message = *m_drainingQuit;
        m_drainingQuit.reset();
        status(QStringLiteral("could not send everything queued within %1 s")
                   .arg(kQuitDrainMs / 1000));
        sendQuit(message);
    });
}

IrcClient::~IrcClient()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void IrcClient::status(const QString &text) const
{
    statusLine(text);
}

void IrcClient::trace(const char *direction, const QByteArray &line) const
{
    if (m_settings.verbose)
        status(QLatin1String(direction) + QLatin1Char(' ') + maskedLine(line));
}

void IrcClient::start()
{
    if (m_state != State::Idle)
        return;
    connectNow();
}

void IrcClient::connectNow()
{
    if (m_state == State::Quitting || m_state == State::Finished)
        return;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_state = State::Connecting;
    m_conn = Connection();
    const Route route = routeNow();
    m_conn.tls = route.tls;
    m_conn.port = route.port;
    m_conn.certificateChecked = route.tls && !m_settings.tlsInsecure;

    status(QStringLiteral("connecting to %1:%2%3")
               .arg(printable(m_settings.host))
               .arg(route.port)
               .arg(!route.tls            ? QString()
                    : route.why.isEmpty() ? QStringLiteral(" (TLS)")
                                          : QStringLiteral(" (TLS, %1)").arg(route.why)));
    QTcpSocket *socket = nullptr;
    if (route.tls) {
        auto *ssl = new QSslSocket(this);
        QSslConfiguration config = ssl->sslConfiguration();
        if (!m_settings.tlsCaFile.isEmpty())
            config.addCaCertificates(m_settings.tlsCaFile);
        if (m_settings.tlsInsecure)
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
        if (!m_settings.tlsCertificate.isNull()) {
            config.setLocalCertificate(m_settings.tlsCertificate);
            config.setPrivateKey(m_settings.tlsKey);
        }
        ssl->setSslConfiguration(config);
        connect(ssl, &QSslSocket::sslErrors, this, &IrcClient::onSslErrors);
        connect(ssl, &QSslSocket::encrypted, this, &IrcClient::onConnected);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &IrcClient::onConnected);
    }
    m_socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, &IrcClient::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this,
            [this] { onSocketGone(QStringLiteral("the server closed the connection")); });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, socket] { onSocketGone(socket->errorString()); });
    if (auto *ssl = qobject_cast<QSslSocket *>(socket); ssl && route.tls)
        ssl->connectToHostEncrypted(m_settings.host, route.port);
    else
        socket->connectToHost(m_settings.host, route.port);
    m_registerTimer->start(int(m_settings.registrationTimeoutMs));
}

IrcClient::Route IrcClient::routeNow()
{
    Route route{m_settings.tls, m_settings.port, {}};
    // A policy the server gave us over TLS outranks the command line until it expires; a
    // TLS failure under it is tried again with TLS, never in plain text.
    if (!m_settings.stsFile.isEmpty()) {
        QString error;
        const sts::Store store(m_settings.stsFile);
        if (const std::optional<sts::Policy> policy =
                store.lookup(m_settings.host, QDateTime::currentSecsSinceEpoch(), &error)) {
            if (!route.tls || route.port != policy->port)
                route.why = QStringLiteral("STS policy");
            route.tls = true;
            route.port = policy->port;
            return route;
        }
        if (!error.isEmpty())
            status(QStringLiteral("STS policies not read: ") + printable(error, 1024));
    }
    if (m_stsUpgradePort) {
        route.why = QStringLiteral("STS upgrade");
        route.tls = true;
        route.port = *m_stsUpgradePort;
    }
    return route;
}

void IrcClient::onSslErrors(const QList<QSslError> &errors)
{
    QStringList why;
    for (const QSslError &e : errors)
        why << e.errorString();
    auto *ssl = qobject_cast<QSslSocket *>(m_socket);
    const QSslCertificate peer = ssl ? ssl->peerCertificate() : QSslCertificate();
    const QByteArray fingerprint = peer.isNull() ? QByteArray() : tlspin::fingerprint(peer);
    if (!fingerprint.isEmpty() && m_settings.tlsPins.contains(fingerprint)) {
        // The user vouched for this very certificate: its issuer, name and dates are not
        // what makes it trusted.
        status(QStringLiteral("TLS certificate trusted by its pin (SHA-256 %1) despite: %2")
                   .arg(tlspin::format(fingerprint), why.join(QStringLiteral("; "))));
        ssl->ignoreSslErrors(errors);
        return;
    }
    if (m_settings.tlsInsecure) {
        // Asked for explicitly; said on every connection so that it is never forgotten.
        status(QStringLiteral("TLS certificate NOT checked (--tls-insecure): ") +
               why.join(QStringLiteral("; ")));
        if (ssl)
            ssl->ignoreSslErrors(errors);
        return;
    }
    // Not ignored: the socket aborts the handshake and reports the error. The fingerprint
    // lets the user decide, and pin it with --tls-pin.
    status(QStringLiteral("TLS certificate refused: %1%2")
               .arg(why.join(QStringLiteral("; ")),
                    fingerprint.isEmpty() ? QString()
                                          : QStringLiteral(" (SHA-256 fingerprint %1)")
                                                .arg(tlspin::format(fingerprint))));
}

void IrcClient::onConnected()
{
    if (m_state != State::Connecting)
        return;
    m_state = State::Registering;
    // A move is two short lines written together: they leave at once, never held back for
    // the server's acknowledgement of an earlier segment.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_bucket.refill();
    m_pongBucket.refill();
    m_idleTimer->start(int(m_settings.idleTimeoutMs));
    sendControl(QStringLiteral("CAP"), {QStringLiteral("LS"), QStringLiteral("302")});
    if (m_settings.password && !m_conn.tls) {
        // The server password waits until the CAP LS answer shows that the server does not
        // ask for TLS (STS): sent first, it would cross the wire in plain text before the
        // upgrade. CAP keeps registration open meanwhile.
        m_conn.registrationHeld = true;
        m_capWaitTimer->start(int(m_settings.capWaitMs));
        return;
    }
    sendRegistration();
}

void IrcClient::sendRegistration()
{
    m_conn.registrationHeld = false;
    m_capWaitTimer->stop();
    if (m_settings.password)
        sendControl(QStringLiteral("PASS"), {*m_settings.password});
    sendControl(QStringLiteral("NICK"), {m_settings.nick});
    sendControl(QStringLiteral("USER"),
                {m_settings.user, QStringLiteral("0"), QStringLiteral("*"), m_settings.realname});
}

void IrcClient::releaseRegistration(const QString &why)
{
    if (!m_conn.registrationHeld || m_state != State::Registering)
        return;
    // A server without CAP cannot offer STS either: its answer is the plain text we were
    // told to use.
    status(QStringLiteral("the server does not negotiate capabilities (%1): registering "
                          "without them")
               .arg(why));
    sendRegistration();
}

void IrcClient::onReadyRead()
{
    QTcpSocket *socket = m_socket;
    if (!socket)
        return;
    m_conn.reader.feed(socket->readAll());
    m_conn.pingSent = false;
    m_idleTimer->start(int(m_settings.idleTimeoutMs));
    // Handlers may drop the connection (ERROR, a failed SASL): stop with the socket.
    while (socket == m_socket) {
        const std::optional<QByteArray> line = m_conn.reader.next();
        for (const QString &why : m_conn.reader.takeDropped())
            status(why);
        if (!line)
            break;
        handleLine(*line);
    }
}

void IrcClient::onSocketGone(const QString &reason)
{
    if (m_state == State::Idle || m_state == State::Waiting || m_state == State::Finished)
        return;
    // Lost while the queue drained for a quit: that was the last connection.
    const bool quitting = m_state == State::Quitting || m_drainingQuit;
    m_drainingQuit.reset();
    m_drainTimer->stop();
    const bool wasRegistered = m_state == State::Registered;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_pumpTimer->stop();
    m_registerTimer->stop();
    m_idleTimer->stop();
    m_regainTimer->stop();
    m_watchTimer->stop();
    m_capWaitTimer->stop();
    m_conn.control.clear();
    m_conn.pong.reset();
    m_conn.regainWaiting = false;
    m_units.connectionLost();
    if (quitting) {
        m_quitTimer->stop();
        m_state = State::Finished;
        if (!m_units.isEmpty())
            status(QStringLiteral("%1 queued messages not sent").arg(m_units.size()));
        Q_EMIT finished();
        return;
    }
    status(QStringLiteral("disconnected: ") + reason);
    m_state = State::Waiting;
    if (wasRegistered)
        Q_EMIT disconnected();
    scheduleReconnect();
}

void IrcClient::scheduleReconnect()
{
    if (m_reconnectAtOnce) {
        // An STS upgrade is no failure: straight on, with TLS.
        m_reconnectAtOnce = false;
        status(QStringLiteral("reconnecting at once"));
        m_reconnectTimer->start(0);
        return;
    }
    const qint64 delay = m_backoffMs;
    m_backoffMs = qMin(m_backoffMs * 2, m_settings.maxBackoffMs);
    status(QStringLiteral("reconnecting in %1 s").arg(double(delay) / 1000.0));
    m_reconnectTimer->start(int(delay));
}

void IrcClient::dropConnection(const QString &reason)
{
    if (!m_socket)
        return;
    // Say goodbye when the line can go; the server's answer does not matter.
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        if (const auto line = irc::formatLine(QStringLiteral("QUIT"), {reason})) {
            writeLine(*line);
            m_socket->flush();
        }
    }
    onSocketGone(reason);
}

void IrcClient::quit(const QString &message)
{
    if (m_state == State::Quitting || m_state == State::Finished || m_drainingQuit)
        return;
    m_reconnectTimer->stop();
    if (m_state == State::Idle || m_state == State::Waiting) {
        m_state = State::Finished;
        if (!m_units.isEmpty())
            status(QStringLiteral("%1 queued messages not sent").arg(m_units.size()));
        // Queued, so that a caller connecting to finished() after quit() still hears it.
        QMetaObject::invokeMethod(this, &IrcClient::finished, Qt::QueuedConnection);
        return;
    }
    // The game's last messages (Done's ENDS) are often still in the queue, held back by the
    // pacing: they go first, and pump() says goodbye once the queue is empty.
    if (m_state == State::Registered && !m_units.isEmpty()) {
        m_drainingQuit = message;
        status(QStringLiteral("sending %1 queued messages before quitting").arg(m_units.size()));
        m_drainTimer->start(kQuitDrainMs);
        pump();
        return;
    }
    sendQuit(message);
}

void IrcClient::sendQuit(const QString &message)
{
    const bool connected = m_socket && m_socket->state() == QAbstractSocket::ConnectedState &&
                           (m_state == State::Registering || m_state == State::Registered);
    m_state = State::Quitting;
    if (!connected) {
        onSocketGone(QStringLiteral("quit"));
        return;
    }
    // QUIT goes past the token bucket: nothing else will follow it.
    if (const auto line = irc::formatLine(QStringLiteral("QUIT"), {message}))
        writeLine(*line);
    m_socket->flush();
    // Armed first: the socket may report itself gone from within disconnectFromHost().
    m_quitTimer->start(kQuitCloseMs);
    m_socket->disconnectFromHost();
}

void IrcClient::send(outbound::Unit unit)
{
    if (const std::optional<QString> dropped = m_units.push(std::move(unit)))
        status(*dropped);
    pump();
}

outbound::RelayLimits IrcClient::relayLimits() const
{
    outbound::RelayLimits limits;
    limits.nickBytes = std::max({limits.nickBytes, qsizetype(m_networkNickLen),
                                 nick().toUtf8().size(), m_settings.nick.toUtf8().size() + 3});
    limits.userBytes = qMax(limits.userBytes, m_settings.user.toUtf8().size() + 1);
    return limits;
}

qsizetype IrcClient::keptFromServer() const
{
    return qsizetype(m_conn.control.size()) + (m_conn.pong ? 1 : 0) +
           (m_conn.regainWaiting ? 1 : 0) + m_conn.offered.size();
}

void IrcClient::sendControl(const QString &command, const QStringList &params, bool urgent)
{
    const std::optional<QByteArray> line = irc::formatLine(command, params);
    if (!line) {
        status(QStringLiteral("cannot send %1: not a safe IRC line").arg(command));
        return;
    }
    if (urgent)
        m_conn.control.push_front(*line);
    else
        m_conn.control.push_back(*line);
    pump();
}

void IrcClient::writeLine(const QByteArray &line)
{
    if (!m_socket)
        return;
    trace("->", line);
    m_socket->write(line);
}

void IrcClient::pump()
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState ||
        (m_state != State::Registering && m_state != State::Registered))
        return;
    // The PONG has an allowance of its own, so that a server's PINGs never take the
    // game's turn: the game's lines keep their pace whatever the server sends.
    if (m_conn.pong && m_pongBucket.tryTake()) {
        writeLine(*m_conn.pong);
        m_conn.pong.reset();
    }
    while (!m_conn.control.empty() && m_bucket.tryTake()) {
        writeLine(m_conn.control.front());
        m_conn.control.pop_front();
    }
    // The game's units wait for registration, and for our own lines to go first.
    const bool registered = m_state == State::Registered;
    const outbound::Queue::Hold held = holdForWatch();
    if (m_conn.control.empty() && registered) {
        for (const QByteArray &line : m_units.takeDue(m_bucket, held))
            writeLine(line);
        // Winning our nick back is never urgent: it waits for the game's units.
        if (m_conn.regainWaiting && m_units.isEmpty() && m_bucket.tryTake()) {
            m_conn.regainWaiting = false;
            if (const auto line = irc::formatLine(QStringLiteral("NICK"), {m_settings.nick}))
                writeLine(*line);
        }
        if (m_drainingQuit && m_units.isEmpty()) {
            const QString message = *m_drainingQuit;
            m_drainingQuit.reset();
            m_drainTimer->stop();
            sendQuit(message);
            return;
        }
    }
    // What was written leaves now, not after a further turn of the event loop. A failed write
    // reports the socket gone from inside flush(), and that has settled everything.
    if (m_socket->bytesToWrite() > 0) {
        m_socket->flush();
        if (!m_socket)
            return;
    }
    qint64 wait = -1;
    auto due = [&wait](qint64 ms) { wait = wait < 0 ? ms : qMin(wait, ms); };
    if (m_conn.pong)
        due(m_pongBucket.msUntilNext());
    if (!m_conn.control.empty() || (registered && (m_units.hasDue(held) || m_conn.regainWaiting)))
        due(m_bucket.msUntilNext());
    if (wait < 0)
        return;
    wait = qMax<qint64>(wait, 1);
    if (!m_pumpTimer->isActive() || m_pumpTimer->remainingTime() > wait)
        m_pumpTimer->start(int(wait));
}

void IrcClient::handleLine(const QByteArray &raw)
{
    trace("<-", raw);
    const std::optional<irc::Message> m = irc::parseLine(raw);
    if (m)
        handleMessage(*m);
}

void IrcClient::handleMessage(const irc::Message &m)
{
    const QString &cmd = m.command;
    if (cmd == QLatin1String("PING")) {
        // Only the latest PING needs its answer: one PONG waits, whatever the server sends.
        m_conn.pong = irc::formatLine(QStringLiteral("PONG"), {m.param(0)});
        pump();
    } else if (cmd == QLatin1String("ERROR")) {
        onSocketGone(QStringLiteral("server error: ") + printable(m.param(0)));
    } else if (cmd == QLatin1String("CAP")) {
        handleCap(m);
    } else if (cmd == QLatin1String("AUTHENTICATE")) {
        handleAuthenticate(m);
    } else if (cmd == numeric::kRplWelcome) {
        handleRegistered(m);
    } else if (cmd == numeric::kRplIsupport) {
        handleIsupport(m);
    } else if (cmd == numeric::kRplEndOfMotd || cmd == numeric::kErrNoMotd) {
        startRegain();
        if (isRegistered() && !m_conn.welcomed) {
            m_conn.welcomed = true;
            startWatch();
        }
    } else if (cmd == numeric::kErrUnknownCommand || cmd == numeric::kErrNotRegistered) {
        // "421 * CAP :Unknown command", "451 * :You have not registered": CAP LS is all we
        // have sent while registration is held.
        if (m.params.size() < 3 ||
            m.param(1).compare(QLatin1String("CAP"), Qt::CaseInsensitive) == 0)
            releaseRegistration(
                printable(m.command + QLatin1Char(' ') + m.params.value(m.params.size() - 1)));
    } else if (cmd == numeric::kRplIson) {
        handleIson(m);
    } else if (cmd == numeric::kRplMonOnline) {
        for (const QString &target : m.params.value(m.params.size() - 1).split(QLatin1Char(','))) {
            if (!m_watch.isEmpty() &&
                foldNick(target.section(QLatin1Char('!'), 0, 0)) == foldNick(m_watch))
                watchSeen(true);
        }
    } else if (cmd == numeric::kErrErroneusNickname || cmd == numeric::kErrNicknameInUse ||
               cmd == numeric::kErrNickCollision) {
        handleNickRefused(m);
    } else if (cmd == QLatin1String("NICK")) {
        handleNick(m);
    } else if (cmd == QLatin1String("QUIT")) {
        const QString who = m.nick();
        Q_EMIT userQuit(who);
        if (isRegistered() && !isOwn(m_settings.nick) && foldNick(who) == foldNick(m_settings.nick))
            tryOwnNick();
    } else if (cmd == numeric::kRplMonOffline) {
        // "nick!user@host,..." in the last parameter.
        for (const QString &target : m.params.value(m.params.size() - 1).split(QLatin1Char(','))) {
            const QString who = target.section(QLatin1Char('!'), 0, 0);
            if (foldNick(who) == foldNick(m_settings.nick) && !isOwn(m_settings.nick))
                tryOwnNick();
            if (!m_watch.isEmpty() && foldNick(who) == foldNick(m_watch))
                watchSeen(false);
        }
    } else if (cmd == numeric::kErrMonListFull) {
        // "734 me limit nick,nick :Monitor list is full": those nicks were not added.
        for (const QString &target : m.param(2).split(QLatin1Char(','), Qt::SkipEmptyParts))
            monitorRefused(target);
    } else if (cmd == numeric::kRplSaslSuccess || cmd == numeric::kErrSaslAlready) {
        handleSaslSuccess();
    } else if (cmd == numeric::kErrSaslFail || cmd == numeric::kErrSaslTooLong ||
               cmd == numeric::kErrSaslAborted) {
        saslFailed(printable(m.params.value(m.params.size() - 1)));
    } else if (cmd == QLatin1String("PRIVMSG")) {
        if (m.params.size() < 2 || !isOwn(m.param(0)))
            return; // a channel's message: we join none, and take requests to us alone
        if (const std::optional<ctcp::Request> request = ctcp::parse(m.param(1))) {
            Q_EMIT ctcpRequest(m.nick(), *request);
            Q_EMIT ctcpRequestFrom(m.source, *request, m_conn.nickLen);
        }
    }
    // NOTICE (and a CTCP reply in one) needs no answer: we never reply to CTCP at all.
}

void IrcClient::handleCap(const irc::Message &m)
{
    const QString sub = m.param(1).toUpper();
    if (sub == QLatin1String("LS")) {
        // Only while negotiating, and only what we use: a server repeating its list cannot
        // grow what we keep.
        if (m_conn.capEnded || m_conn.sasl != SaslStep::None)
            return;
        // 302 lists may come in several lines, "*" before the list in all but the last.
        const bool more = m.params.size() >= 4 && m.param(2) == QLatin1String("*");
        for (const QString &cap :
             m.params.value(m.params.size() - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString name = cap.section(QLatin1Char('='), 0, 0);
            if (isUsedCap(name))
                m_conn.offered.insert(name, cap.section(QLatin1Char('='), 1));
        }
        if (more)
            return;
        if (const auto sts = m_conn.offered.constFind(QStringLiteral("sts"));
            sts != m_conn.offered.cend() && handleSts(*sts))
            return;
        if (m_conn.registrationHeld)
            sendRegistration();
        if (!wantsSasl()) {
            endCap();
            return;
        }
        if (!offersSaslMechanism(mechanismName())) {
            saslFailed(QStringLiteral("the server offers no SASL ") + mechanismName());
            return;
        }
        m_conn.sasl = SaslStep::Requested;
        sendControl(QStringLiteral("CAP"), {QStringLiteral("REQ"), QStringLiteral("sasl")});
    } else if (sub == QLatin1String("ACK")) {
        const QStringList acked =
            m.params.value(m.params.size() - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (m_conn.sasl == SaslStep::Requested && acked.contains(QLatin1String("sasl"))) {
            m_conn.sasl = SaslStep::Mechanism;
            sendControl(QStringLiteral("AUTHENTICATE"), {mechanismName()});
        }
    } else if (sub == QLatin1String("NAK")) {
        if (m_conn.sasl != SaslStep::None)
            saslFailed(QStringLiteral("the server refused the sasl capability"));
        else
            endCap();
    }
}

bool IrcClient::offersSaslMechanism(const QString &mechanism) const
{
    const auto sasl = m_conn.offered.constFind(QStringLiteral("sasl"));
    if (sasl == m_conn.offered.cend())
        return false;
    // "sasl" without a list of mechanisms: any may be tried.
    return sasl->isEmpty() ||
           sasl->split(QLatin1Char(',')).contains(mechanism, Qt::CaseInsensitive);
}

bool IrcClient::wantsSasl() const
{
    return !m_settings.saslUser.isEmpty() || m_settings.saslMechanism == SaslMechanism::External;
}

QString IrcClient::mechanismName() const
{
    switch (m_settings.saslMechanism) {
    case SaslMechanism::Plain:
        break;
    case SaslMechanism::ScramSha256:
        return QStringLiteral("SCRAM-SHA-256");
    case SaslMechanism::External:
        return QStringLiteral("EXTERNAL");
    }
    return QStringLiteral("PLAIN");
}

void IrcClient::sendSaslPayload(const QByteArray &raw)
{
    const QByteArray payload = raw.toBase64();
    for (qsizetype i = 0; i < payload.size(); i += kSaslChunk)
        sendControl(QStringLiteral("AUTHENTICATE"),
                    {QString::fromLatin1(payload.mid(i, kSaslChunk))});
    if (payload.size() % kSaslChunk == 0)
        sendControl(QStringLiteral("AUTHENTICATE"), {QStringLiteral("+")});
}

void IrcClient::handleAuthenticate(const irc::Message &m)
{
    if (m_conn.sasl != SaslStep::Mechanism && m_conn.sasl != SaslStep::Responded)
        return;
    const QString chunk = m.param(0);
    // A challenge comes in chunks of 400; a shorter one (or "+") ends it.
    if (chunk != QLatin1String("+")) {
        m_conn.saslIn += chunk.toLatin1();
        if (m_conn.saslIn.size() > kMaxSaslChallenge) {
            saslFailed(QStringLiteral("the server's SASL challenge is too long"));
            return;
        }
        if (chunk.size() == kSaslChunk)
            return;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(m_conn.saslIn, QByteArray::AbortOnBase64DecodingErrors);
    const bool empty = m_conn.saslIn.isEmpty();
    m_conn.saslIn.clear();
    if (!decoded) {
        saslFailed(QStringLiteral("the server's SASL challenge is not base64"));
        return;
    }

    if (m_settings.saslMechanism != SaslMechanism::ScramSha256) {
        // PLAIN and EXTERNAL have one step: our answer, once, to the server's empty
        // challenge.
        if (m_conn.sasl != SaslStep::Mechanism || !empty)
            return;
        m_conn.sasl = SaslStep::Responded;
        if (m_settings.saslMechanism == SaslMechanism::External) {
            // No authorisation identity: the account is the certificate's.
            sendSaslPayload({});
            return;
        }
        const QByteArray user = m_settings.saslUser.toUtf8();
        sendSaslPayload(user + '\0' + user + '\0' +
                        m_settings.saslPassword.value_or(QString()).toUtf8());
        return;
    }

    if (m_conn.sasl == SaslStep::Mechanism) {
        if (!empty)
            return;
        m_conn.sasl = SaslStep::Responded;
        m_conn.scram.emplace(m_settings.saslUser, m_settings.saslPassword.value_or(QString()));
        sendSaslPayload(m_conn.scram->clientFirst());
        return;
    }
    scram::Client &exchange = *m_conn.scram;
    switch (exchange.state()) {
    case scram::Client::State::SentFirst:
        if (const std::optional<QByteArray> final = exchange.serverFirst(decoded.decoded))
            sendSaslPayload(*final);
        else
            saslFailed(printable(exchange.error()));
        return;
    case scram::Client::State::SentFinal:
        // The server proves it knows the password before we believe any success.
        if (exchange.serverFinal(decoded.decoded))
            sendControl(QStringLiteral("AUTHENTICATE"), {QStringLiteral("+")});
        else
            saslFailed(printable(exchange.error()));
        return;
    case scram::Client::State::Start:
    case scram::Client::State::Verified:
    case scram::Client::State::Failed:
        return;
    }
}

void IrcClient::handleSaslSuccess()
{
    // With SCRAM, the server's word is not enough: only its signature shows that it is the
    // server that holds our password.
    if (m_conn.sasl != SaslStep::None && m_settings.saslMechanism == SaslMechanism::ScramSha256 &&
        (!m_conn.scram || m_conn.scram->state() != scram::Client::State::Verified)) {
        saslFailed(QStringLiteral("the server says the login succeeded but has not proved "
                                  "that it knows the password"));
        return;
    }
    endCap();
}

bool IrcClient::handleSts(const QString &value)
{
    const sts::Offer offer = sts::parseOffer(value);
    if (!m_conn.tls) {
        // In plain text only the way to TLS counts; a duration here could be anyone's.
        if (!offer.port)
            return false;
        m_stsUpgradePort = *offer.port;
        m_reconnectAtOnce = true;
        status(QStringLiteral("STS: the server asks for TLS on port %1").arg(*offer.port));
        dropConnection(QStringLiteral("upgrading to TLS (STS)"));
        return true;
    }
    // Over TLS the port we are on is the policy's; a port= here is not ours to follow.
    if (!offer.duration || !m_conn.certificateChecked || m_settings.stsFile.isEmpty())
        return false;
    QString error;
    const sts::Store store(m_settings.stsFile);
    if (!store.record(m_settings.host, m_conn.port, *offer.duration,
                      QDateTime::currentSecsSinceEpoch(), &error))
        status(QStringLiteral("STS policy not kept: ") + printable(error, 1024));
    else if (*offer.duration == 0)
        status(QStringLiteral("STS policy for %1 removed").arg(printable(m_settings.host)));
    return false;
}

void IrcClient::saslFailed(const QString &why)
{
    // We were asked to log in; going on without it would pass for someone else's nick or
    // lack what the network requires. Try again later, as after any other failure.
    status(QStringLiteral("SASL authentication failed: ") + why);
    dropConnection(QStringLiteral("SASL authentication failed"));
}

void IrcClient::endCap()
{
    if (m_conn.capEnded)
        return;
    m_conn.capEnded = true;
    m_conn.offered.clear();
    sendControl(QStringLiteral("CAP"), {QStringLiteral("END")});
}

void IrcClient::handleIsupport(const irc::Message &m)
{
    // "005 nick TOKEN TOKEN=VALUE ... :are supported by this server"
    for (qsizetype i = 1; i + 1 < m.params.size(); ++i) {
        const QString &token = m.params[i];
        if (token.startsWith(QLatin1String("NICKLEN="))) {
            bool ok = false;
            const int n = token.mid(8).toInt(&ok);
            if (ok && n > 0) {
                m_conn.nickLen = n;
                m_networkNickLen = qMax(m_networkNickLen, n);
            }
        } else if (token == QLatin1String("MONITOR") ||
                   token.startsWith(QLatin1String("MONITOR="))) {
            m_conn.monitor = true;
        }
    }
}

void IrcClient::handleRegistered(const irc::Message &m)
{
    if (m_state != State::Registering)
        return;
    m_state = State::Registered;
    m_registerTimer->stop();
    m_backoffMs = m_settings.firstBackoffMs;
    // The first parameter is the nick the server gave us; where it is none we could be
    // addressed by, we go by the one it accepted from us.
    const QString given = m.param(0);
    if (isValidOwnNick(given)) {
        m_conn.nick = given;
    } else {
        m_conn.nick = alternateNick(m_conn.nickAttempt);
        status(QStringLiteral("the server's welcome names no valid nick (\"%1\"): going by %2")
                   .arg(printable(given), m_conn.nick));
    }
    // A server without CAP support never ends the negotiation for us.
    m_conn.capEnded = true;
    m_conn.offered.clear();
    status(QStringLiteral("registered as ") + m_conn.nick);
    Q_EMIT registered(m_conn.nick);
    if (!isOwn(m_settings.nick))
        m_regainTimer->start();
    pump();
}

void IrcClient::startRegain()
{
    if (!isRegistered() || isOwn(m_settings.nick))
        return;
    if (m_conn.monitor && !m_conn.monitorFull && !m_conn.monitoring) {
        // The server tells us (731) the moment our nick is free; the timer stays as a net.
        m_conn.monitoring = true;
        sendControl(QStringLiteral("MONITOR"), {QStringLiteral("+"), m_settings.nick});
    }
}

void IrcClient::stopRegain()
{
    m_regainTimer->stop();
    if (m_conn.monitoring) {
        m_conn.monitoring = false;
        // The list holds each nick once: the watch may still need it.
        if (foldNick(m_conn.watchMonitored) != foldNick(m_settings.nick))
            sendControl(QStringLiteral("MONITOR"), {QStringLiteral("-"), m_settings.nick});
    }
}

void IrcClient::watchNick(const QString &nick)
{
    if (foldNick(nick) == foldNick(m_watch) && nick.isEmpty() == m_watch.isEmpty()) {
        m_watch = nick;
        return;
    }
    stopWatch();
    m_watch = nick;
    m_watchOnline = false;
    m_conn.watchSeen = false;
    m_conn.watchMissed = false;
    if (m_conn.welcomed)
        startWatch();
    // Units that waited for the old nick's return wait no more.
    pump();
}

void IrcClient::startWatch()
{
    if (m_watch.isEmpty() || !isRegistered())
        return;
    if (m_conn.monitor && !m_conn.monitorFull) {
        // The server answers at once (730 or 731) and then on every change.
        const bool listed = m_conn.monitoring && foldNick(m_settings.nick) == foldNick(m_watch);
        m_conn.watchMonitored = m_watch;
        if (!listed)
            sendControl(QStringLiteral("MONITOR"), {QStringLiteral("+"), m_watch});
        // A regain's MONITOR + already asked: its answer came for the same nick.
        return;
    }
    askIson();
    m_watchTimer->start();
}

void IrcClient::stopWatch()
{
    m_watchTimer->stop();
    if (m_conn.watchMonitored.isEmpty())
        return;
    const QString old = m_conn.watchMonitored;
    m_conn.watchMonitored.clear();
    if (!(m_conn.monitoring && foldNick(m_settings.nick) == foldNick(old)))
        sendControl(QStringLiteral("MONITOR"), {QStringLiteral("-"), old});
}

void IrcClient::monitorRefused(const QString &nick)
{
    m_conn.monitorFull = true;
    // Our own nick: the regain timer keeps trying without it.
    if (m_conn.monitoring && foldNick(nick) == foldNick(m_settings.nick))
        m_conn.monitoring = false;
    if (m_watch.isEmpty() || m_conn.watchMonitored.isEmpty() ||
        foldNick(nick) != foldNick(m_conn.watchMonitored) || foldNick(nick) != foldNick(m_watch))
        return;
    // Never on the list, so no news would ever come from it: ask instead.
    m_conn.watchMonitored.clear();
    status(QStringLiteral("the server's MONITOR list is full: asking with ISON whether %1 is "
                          "on IRC")
               .arg(m_watch));
    askIson();
    m_watchTimer->start();
}

void IrcClient::askIson()
{
    // A server that never answers must not make us keep more and more questions.
    constexpr std::size_t kMaxAsked = 8;
    if (m_watch.isEmpty() || !isRegistered() || m_conn.isonAsked.size() >= kMaxAsked)
        return;
    m_conn.isonAsked.push_back(m_watch);
    sendControl(QStringLiteral("ISON"), {m_watch});
}

void IrcClient::handleIson(const irc::Message &m)
{
    // "303 me :nick nick ...": those of the asked that are on IRC now. The answers come in
    // the order of the questions; one about a nick no longer watched is no news of this one.
    if (m_conn.isonAsked.empty())
        return;
    const QString asked = m_conn.isonAsked.front();
    m_conn.isonAsked.pop_front();
    if (m_watch.isEmpty() || foldNick(asked) != foldNick(m_watch))
        return;
    const QStringList online =
        m.params.value(m.params.size() - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    watchSeen(std::any_of(online.begin(), online.end(),
                          [&](const QString &nick) { return foldNick(nick) == foldNick(asked); }));
}

void IrcClient::watchSeen(bool online)
{
    // A departure needs an arrival first: a nick that was never seen on IRC since the door
    // named it (a typing slip, a peer long gone) has not left.
    if (online) {
        if (!m_conn.watchSeen)
            status(QStringLiteral("%1 is on IRC").arg(m_watch));
        m_watchOnline = true;
        m_conn.watchSeen = true;
        // What waited for the partner's return goes now.
        pump();
        return;
    }
    if (!m_watchOnline)
        return;
    if (!m_conn.watchSeen) {
        // Seen before our reconnect, not yet on this connection: after a server restart the
        // partner's client is on its way back as we were, and is no departure. Only a nick
        // that leaves while we both are on this server counts.
        if (!m_conn.watchMissed)
            status(QStringLiteral("%1 is not back on IRC yet: messages to %1 wait").arg(m_watch));
        m_conn.watchMissed = true;
        return;
    }
    m_watchOnline = false;
    m_conn.watchSeen = false;
    status(QStringLiteral("%1 has left IRC").arg(m_watch));
    Q_EMIT watchedNickLeft(m_watch);
}

outbound::Queue::Hold IrcClient::holdForWatch() const
{
    // The partner was on IRC before our connection went and this one has not seen it yet:
    // a message sent now could find no such nick (a server restart, its client still
    // reconnecting) and be lost, so it waits for the partner's return. Other nicks' go on.
    if (m_watch.isEmpty() || !m_watchOnline || m_conn.watchSeen)
        return {};
    return [watch = foldNick(m_watch)](const outbound::Unit &unit) {
        return foldNick(unit.target) == watch;
    };
}

void IrcClient::tryOwnNick()
{
    if (!isRegistered() || isOwn(m_settings.nick))
        return;
    // However often the server tells us the nick is free, one try waits.
    m_conn.regainWaiting = true;
    pump();
}

QString IrcClient::alternateNick(int attempt) const
{
    if (attempt <= 0)
        return m_settings.nick;
    // NICK_, NICK__, ... cut to the server's NICKLEN (9, the classic limit, until we know).
    const int known = m_conn.nickLen > 0 ? m_conn.nickLen : m_networkNickLen;
    const int limit = known > 0 ? known : 9;
    const int underscores = qMin(attempt, 8);
    QString base = m_settings.nick;
    if (attempt > 8) // then a number instead, so that we always find something free
        return base.left(qMax(1, limit - 3)) + QString::number(100 + attempt * 37 % 900);
    if (base.size() + underscores > limit)
        base = base.left(qMax(1, limit - underscores));
    return base + QString(underscores, QLatin1Char('_'));
}

void IrcClient::handleNickRefused(const irc::Message &m)
{
    if (m_state != State::Registering) {
        // Our attempt to win the own nick back failed: keep the one we have, try later.
        return;
    }
    if (++m_conn.nickAttempt > kMaxNickAttempts) {
        dropConnection(QStringLiteral("no free nick found"));
        return;
    }
    const QString next = alternateNick(m_conn.nickAttempt);
    status(QStringLiteral("nick %1 is %2, trying %3")
               .arg(printable(m.param(1)),
                    m.command == numeric::kErrErroneusNickname ? QStringLiteral("refused")
                                                               : QStringLiteral("in use"),
                    next));
    sendControl(QStringLiteral("NICK"), {next});
}

void IrcClient::handleNick(const irc::Message &m)
{
    const QString from = m.nick();
    const QString to = m.param(0);
    if (isRegistered() && isOwn(from)) {
        if (!isValidOwnNick(to)) {
            status(QStringLiteral("the server renamed us to no valid nick (\"%1\"): still %2")
                       .arg(printable(to), m_conn.nick));
            return;
        }
        m_conn.nick = to;
        status(QStringLiteral("now known as ") + to);
        if (isOwn(m_settings.nick)) {
            m_conn.regainWaiting = false;
            stopRegain();
        } else if (!m_regainTimer->isActive())
            m_regainTimer->start();
        Q_EMIT nickChanged(to);
        return;
    }
    Q_EMIT userRenamed(from, to);
    if (isRegistered() && !isOwn(m_settings.nick) && foldNick(from) == foldNick(m_settings.nick))
        tryOwnNick();
}

bool IrcClient::isValidOwnNick(const QString &nick) const
{
    return gamecmd::isValidNick(nick) && (m_conn.nickLen <= 0 || nick.size() <= m_conn.nickLen);
}

bool IrcClient::isOwn(const QString &nick) const
{
    return !m_conn.nick.isEmpty() && foldNick(nick) == foldNick(m_conn.nick);
}
