/*
 * Keeps one IRC connection going through a state machine: connecting, registering, registered,
 * then waiting for the next try or finished. Bytes from the socket are cut into lines, parsed and
 * dispatched by command through a table to small handlers, which mostly pass them on to the
 * registration, nick, watch and pump members. Those members share m_facts, what is known of the
 * current server, wiped for each new connection. Errors, timeouts, refusals and quits meet in
 * onSocketGone(), which tears the socket down once and then either finishes or schedules the next
 * attempt.
 */
#include "companion/net/irc_client.h"

#include "companion/net/numerics.h"
#include "companion/net/status_line.h"
#include "companion/net/tls_socket.h"

#include <QHash>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>

// The members are built from m_settings, not from the moved-from parameter, so m_settings has to
// be declared ahead of those that read it. Giving either burst or lineIntervalMs fixes the pacing
// and the missing one takes its default: a burst of 3 alone means 3 with kDefaultIntervalMs. With
// neither given the pump gets no fixed profile, and choosePacing() supplies the server's family
// later.
IrcClient::IrcClient(IrcSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)),
      m_pump(*this,
             {m_settings.burst || m_settings.lineIntervalMs
                  ? std::optional(pacing::fixedProfile(
                        m_settings.burst.value_or(TokenBucket::kDefaultBurst),
                        m_settings.lineIntervalMs.value_or(TokenBucket::kDefaultIntervalMs)))
                  : std::nullopt,
              m_settings.maxQueuedUnits},
             TokenBucket::steadyClock(), this),
      m_monitor(m_pump, m_settings.nick), m_registration(m_settings, m_facts, m_pump, this),
      m_nick(m_settings.nick, m_settings.nickRetryMs, m_facts, m_monitor, m_pump, this),
      m_watch(m_settings.watchIntervalMs, m_facts, m_monitor, m_pump, this),
      m_reconnectTimer(new QTimer(this)), m_registerTimer(new QTimer(this)),
      m_idleTimer(new QTimer(this)), m_quitTimer(new QTimer(this)), m_drainTimer(new QTimer(this)),
      m_backoffMs(m_settings.firstBackoffMs)
{
    // The watch is built with a reference to the pump, so the pump cannot get the watch in its own
    // constructor; this closes the circle once both exist.
    m_pump.setHold([this] { return m_watch.hold(); });
    // A direct call: the connection is already torn down when the registration's emit returns,
    // which is why onWelcome() checks the result of welcomed() before going on.
    connect(&m_registration, &net::Registration::giveUp, this, &IrcClient::dropConnection);
    // The flag has to be set before the drop, because dropConnection() runs through to
    // scheduleReconnect(), which reads and clears it, before it returns.
    connect(&m_registration, &net::Registration::upgradeToTls, this, [this] {
        // An STS upgrade is no failure: straight on, with TLS.
        m_reconnectAtOnce = true;
        dropConnection(QStringLiteral("upgrading to TLS (STS)"));
    });
    connect(&m_nick, &net::NickKeeper::changed, this, &IrcClient::nickChanged);
    connect(&m_nick, &net::NickKeeper::noFreeNick, this,
            [this] { dropConnection(QStringLiteral("no free nick found")); });
    connect(&m_watch, &net::PartnerWatch::left, this, &IrcClient::watchedNickLeft);
    connect(&m_pump, &net::OutboundPump::unitSent, this, &IrcClient::unitSent);

    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, &IrcClient::connectNow);
    m_registerTimer->setSingleShot(true);
    connect(m_registerTimer, &QTimer::timeout, this,
            [this] { dropConnection(QStringLiteral("registration timed out")); });
    m_idleTimer->setSingleShot(true);
    connect(m_idleTimer, &QTimer::timeout, this, &IrcClient::onIdle);
    m_quitTimer->setSingleShot(true);
    // abort() may emit disconnected and so complete the quit from within. The call after it then
    // finds the state Finished and does nothing; it is there for a socket that reports nothing.
    connect(m_quitTimer, &QTimer::timeout, this, [this] {
        if (m_socket)
            m_socket->abort();
        onSocketGone(QStringLiteral("quit"));
    });
    m_drainTimer->setSingleShot(true);
    // The drain took too long: what is still queued is given up and QUIT goes out now. The message
    // is copied first because reset() destroys the stored one.
    connect(m_drainTimer, &QTimer::timeout, this, [this] {
        if (!m_drainingQuit)
            return;
        const QString message = *m_drainingQuit;
        m_drainingQuit.reset();
        m_pump.setDraining(false);
        statusLine(QStringLiteral("could not send everything queued within %1 s")
                       .arg(double(m_settings.quitDrainMs) / 1000.0));
        sendQuit(message);
    });
}

// The signals are cut before abort(), which could otherwise call onSocketGone() and emit signals
// from an object being destroyed.
IrcClient::~IrcClient()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

// The one place that writes m_state, so that the two flags the helper members read through m_facts
// cannot drift from it.
void IrcClient::setState(State state)
{
    m_state = state;
    m_facts.registering = state == State::Registering;
    m_facts.registered = state == State::Registered;
}

void IrcClient::trace(const char *direction, const QByteArray &line) const
{
    if (m_settings.verbose)
        statusLine(QLatin1String(direction) + QLatin1Char(' ') + irc::maskedLine(line));
}

// Works from Idle alone: a second call does nothing, and a client that has finished cannot be
// started again.
void IrcClient::start()
{
    if (m_state != State::Idle)
        return;
    connectNow();
}

void IrcClient::connectNow()
{
    // A slot on disconnected() or attemptFailed() may call quit() before onSocketGone() goes on to
    // arm the reconnect timer. That timer still fires, and the attempt ends here.
    if (m_state == State::Quitting || m_state == State::Finished)
        return;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    // A new connection starts afresh, so that nothing of the last server carries over.
    m_reader = irc::LineReader();
    // This also clears the registering and registered flags, so it has to come before setState(),
    // which fills them in again.
    m_facts = net::ServerFacts();
    m_pingSent = false;
    m_welcomedHere = false;
    m_monitor.reset();
    m_nick.reset();
    m_watch.reset();
    setState(State::Connecting);
    // Asked anew for each attempt and used instead of the settings' own port and TLS choice, since
    // an STS upgrade changes the way in between two attempts.
    const net::Registration::Route route = m_registration.route();
    m_registration.begin(route);

    statusLine(QStringLiteral("connecting to %1:%2%3")
                   .arg(printable(m_settings.host))
                   .arg(route.port)
                   .arg(!route.tls            ? QString()
                        : route.why.isEmpty() ? QStringLiteral(" (TLS)")
                                              : QStringLiteral(" (TLS, %1)").arg(route.why)));
    QTcpSocket *socket = nullptr;
    if (route.tls) {
        QSslSocket *ssl = net::makeTlsSocket(m_settings, this);
        // QSslSocket abandons the handshake after this signal unless it is told during the signal
        // to go on, so the certificate has to be judged right here and not through a queued call.
        connect(ssl, &QSslSocket::sslErrors, this, [this, ssl](const QList<QSslError> &errors) {
            net::judgeCertificate(*ssl, errors, m_settings);
        });
        // With TLS the TCP link is up before the handshake is done. Waiting for encrypted instead
        // of connected keeps the registration, passwords included, from starting before the
        // channel is encrypted.
        connect(ssl, &QSslSocket::encrypted, this, &IrcClient::onConnected);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &IrcClient::onConnected);
    }
    // Set before the connect call below, since the handlers work on m_socket and not on the local
    // pointer.
    m_socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, &IrcClient::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this,
            [this] { onSocketGone(QStringLiteral("the server closed the connection")); });
    // One loss can raise both errorOccurred and disconnected. The first to arrive gives the
    // reason; onSocketGone() then cuts the socket's signals, so the loss is not handled twice.
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, socket] { onSocketGone(socket->errorString()); });
    if (auto *ssl = qobject_cast<QSslSocket *>(socket); ssl && route.tls)
        ssl->connectToHostEncrypted(m_settings.host, route.port);
    else
        socket->connectToHost(m_settings.host, route.port);
    // One limit for the name lookup, the TCP connection, the TLS handshake and the login together.
    // onWelcome() stops it on success, onSocketGone() on failure.
    m_registerTimer->start(int(m_settings.registrationTimeoutMs));
}

void IrcClient::onConnected()
{
    if (m_state != State::Connecting)
        return;
    setState(State::Registering);
    // A move is two short lines written together: they leave at once, never held back for
    // the server's acknowledgement of an earlier segment.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The pump is opened before the registration, which sends its lines through it.
    m_pump.opened();
    m_idleTimer->start(int(m_settings.idleTimeoutMs));
    m_registration.opened();
}

// Runs after a full idle timeout without a byte from the server. With idleTimeoutMs at 120000 the
// PING goes out after 120 s of silence and the connection is dropped after 240 s, unless
// onReadyRead() clears m_pingSent in between.
void IrcClient::onIdle()
{
    if (m_pingSent) {
        dropConnection(QStringLiteral("the server stopped answering"));
        return;
    }
    m_pingSent = true;
    m_pump.sendControl(QStringLiteral("PING"), {QStringLiteral("gridwick")}, true);
    m_idleTimer->start(int(m_settings.idleTimeoutMs));
}

void IrcClient::onReadyRead()
{
    QTcpSocket *socket = m_socket;
    if (!socket)
        return;
    m_reader.feed(socket->readAll());
    // Any bytes prove the server alive, even half a line, so the answer to our PING needs no
    // handler of its own.
    m_pingSent = false;
    m_idleTimer->start(int(m_settings.idleTimeoutMs));
    // Handlers may drop the connection (ERROR, a failed SASL): stop with the socket.
    while (socket == m_socket) {
        const std::optional<QByteArray> line = m_reader.next();
        // Asked for even when next() gave nothing, because lines may have been discarded on the
        // way to that answer.
        for (const QString &why : m_reader.takeDropped())
            statusLine(why);
        if (!line)
            break;
        handleLine(*line);
    }
}

// May be reached several times for one loss, from a socket signal, a timer and a caller. The first
// call leaves the state at Waiting or Finished, and the later ones return at once.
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
        // Cut before abort(), whose disconnected signal would re-enter this method. deleteLater()
        // is needed because we may be running inside one of the socket's own signals.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_registerTimer->stop();
    m_idleTimer->stop();
    m_pump.lost();
    m_registration.lost();
    m_nick.lost();
    m_watch.lost();
    if (quitting) {
        m_quitTimer->stop();
        setState(State::Finished);
        if (m_pump.queuedUnits() > 0)
            statusLine(QStringLiteral("%1 queued messages not sent").arg(m_pump.queuedUnits()));
        Q_EMIT finished();
        return;
    }
    statusLine(QStringLiteral("disconnected: ") + reason);
    // Set before the signals, so that a slot asking isRegistered() or calling quit() finds the
    // connection already gone. A lost session is told as disconnected(), an attempt that never
    // registered as attemptFailed(), and an STS upgrade as neither.
    setState(State::Waiting);
    if (wasRegistered)
        Q_EMIT disconnected();
    else if (!m_reconnectAtOnce)
        Q_EMIT attemptFailed(reason);
    scheduleReconnect();
}

void IrcClient::scheduleReconnect()
{
    if (m_reconnectAtOnce) {
        m_reconnectAtOnce = false;
        statusLine(QStringLiteral("reconnecting at once"));
        // Started through the timer even with no delay, so that the old socket's signal handlers
        // unwind before the new connection is made. The back-off stays as it was.
        m_reconnectTimer->start(0);
        return;
    }
    // The present delay is used first and doubled for the next time. From 1000 with a maximum of
    // 60000 the waits are 1, 2, 4, 8, 16, 32 and then 60 s, until onWelcome() resets them.
    const qint64 delay = m_backoffMs;
    m_backoffMs = qMin(m_backoffMs * 2, m_settings.maxBackoffMs);
    statusLine(QStringLiteral("reconnecting in %1 s").arg(double(delay) / 1000.0));
    m_reconnectTimer->start(int(delay));
}

// Ends the connection from our side without waiting for the server, and by way of onSocketGone()
// leads to a reconnect, or to the end when a quit is under way.
void IrcClient::dropConnection(const QString &reason)
{
    if (!m_socket)
        return;
    // Say goodbye when the line can go; the server's answer does not matter.
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        // A reason that cannot be one IRC line, because it is too long or holds a line break,
        // gives no QUIT; the connection is dropped all the same.
        if (const auto line = irc::formatLine(QStringLiteral("QUIT"), {reason})) {
            writeLine(*line);
            // Without this the QUIT would stay in the socket's buffer and be thrown away by the
            // abort() in onSocketGone().
            m_socket->flush();
        }
    }
    onSocketGone(reason);
}

// Takes one of three ways: with no connection it finishes at once, when registered with units
// queued it sends those first, and otherwise QUIT goes out now. A second call changes nothing, and
// the first message stands.
void IrcClient::quit(const QString &message)
{
    if (m_state == State::Quitting || m_state == State::Finished || m_drainingQuit)
        return;
    m_reconnectTimer->stop();
    if (m_state == State::Idle || m_state == State::Waiting) {
        setState(State::Finished);
        if (m_pump.queuedUnits() > 0)
            statusLine(QStringLiteral("%1 queued messages not sent").arg(m_pump.queuedUnits()));
        // Queued, so that a caller connecting to finished() after quit() still hears it.
        QMetaObject::invokeMethod(this, &IrcClient::finished, Qt::QueuedConnection);
        return;
    }
    // The game's last messages (Done's ENDS) are often still in the queue, held back by the
    // pacing: they go first, and the pump says when the queue is empty (drained()).
    if (m_state == State::Registered && m_pump.queuedUnits() > 0) {
        // Message and timer are in place before pump() runs, because the pump may empty the queue
        // and call drained() from inside it. The state stays Registered meanwhile, so the server's
        // lines are still handled.
        m_drainingQuit = message;
        statusLine(
            QStringLiteral("sending %1 queued messages before quitting").arg(m_pump.queuedUnits()));
        m_drainTimer->start(int(m_settings.quitDrainMs));
        m_pump.setDraining(true);
        m_pump.pump();
        return;
    }
    sendQuit(message);
}

// Has an effect during a quit's drain alone; an empty queue at other times needs nothing from us.
void IrcClient::drained()
{
    if (!m_drainingQuit)
        return;
    const QString message = *m_drainingQuit;
    m_drainingQuit.reset();
    m_drainTimer->stop();
    sendQuit(message);
}

void IrcClient::sendQuit(const QString &message)
{
    // Worked out before setState(), since it depends on the state we are leaving. A socket still
    // in its TLS handshake can report ConnectedState, but the state is then Connecting and no QUIT
    // is written.
    const bool connected = m_socket && m_socket->state() == QAbstractSocket::ConnectedState &&
                           (m_state == State::Registering || m_state == State::Registered);
    setState(State::Quitting);
    if (!connected) {
        // The state is Quitting already, so this finishes the client instead of scheduling a
        // reconnect.
        onSocketGone(QStringLiteral("quit"));
        return;
    }
    // QUIT goes past the pacing: nothing else will follow it.
    if (const auto line = irc::formatLine(QStringLiteral("QUIT"), {message}))
        writeLine(*line);
    m_socket->flush();
    // Armed first: the socket may report itself gone from within disconnectFromHost().
    m_quitTimer->start(kQuitCloseMs);
    m_socket->disconnectFromHost();
}

void IrcClient::send(outbound::Unit unit)
{
    m_pump.send(std::move(unit));
}

// Each limit starts from its default and can only be raised. Sizes are UTF-8 bytes, not
// characters: a wanted nick "zoë" takes 4, so it asks for at least 7, and a network nick length of
// 30 would lift that to 30. The nick we go by now counts too, as it may be longer than either.
outbound::RelayLimits IrcClient::relayLimits() const
{
    outbound::RelayLimits limits;
    limits.nickBytes = std::max({limits.nickBytes, qsizetype(m_nick.networkNickLen()),
                                 nick().toUtf8().size(), m_settings.nick.toUtf8().size() + 3});
    // The extra byte leaves room for the "~" that servers put before a user name ident has not
    // confirmed.
    limits.userBytes = qMax(limits.userBytes, m_settings.user.toUtf8().size() + 1);
    return limits;
}

qsizetype IrcClient::keptFromServer() const
{
    return m_pump.kept() + m_registration.kept();
}

// True from the start of registration on, not just once registered. During Connecting it is false
// even when TCP is up, as the TLS handshake may still be running.
bool IrcClient::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState &&
           (m_state == State::Registering || m_state == State::Registered);
}

// Writes at once and past the pacing, so callers must hand over a complete line with its CR LF.
// Without a socket the line is dropped.
void IrcClient::writeLine(const QByteArray &line)
{
    if (!m_socket)
        return;
    trace("->", line);
    m_socket->write(line);
}

// False means there is no connection any more, perhaps since this very call, so a caller in the
// middle of sending has to check it.
bool IrcClient::flushLines()
{
    // A failed write reports the socket gone from inside flush(), and that settles
    // everything.
    if (m_socket && m_socket->bytesToWrite() > 0)
        m_socket->flush();
    return m_socket != nullptr;
}

IrcClient::Handler IrcClient::handlerFor(const QString &command)
{
    namespace n = irc::numeric;
    // Built once and shared by all clients, as it holds member pointers and no object. The keys
    // are upper case because parseLine() upper-cases the command; one that is not listed gives
    // nullptr and its line is ignored.
    static const QHash<QString, Handler> kHandlers = {
        {QStringLiteral("PING"), &IrcClient::onPing},
        {QStringLiteral("ERROR"), &IrcClient::onError},
        {QStringLiteral("CAP"), &IrcClient::onCap},
        {QStringLiteral("AUTHENTICATE"), &IrcClient::onAuthenticate},
        {n::kRplWelcome, &IrcClient::onWelcome},
        {n::kRplMyInfo, &IrcClient::onMyInfo},
        {n::kRplIsupport, &IrcClient::onIsupport},
        {n::kRplEndOfMotd, &IrcClient::onEndOfMotd},
        {n::kErrNoMotd, &IrcClient::onEndOfMotd},
        {n::kErrUnknownCommand, &IrcClient::onCapUnknown},
        {n::kErrNotRegistered, &IrcClient::onCapUnknown},
        {n::kRplIson, &IrcClient::onIson},
        {n::kRplMonOnline, &IrcClient::onMonitorOnline},
        {n::kRplMonOffline, &IrcClient::onMonitorOffline},
        {n::kErrMonListFull, &IrcClient::onMonitorFull},
        {n::kErrErroneusNickname, &IrcClient::onNickRefused},
        {n::kErrNicknameInUse, &IrcClient::onNickRefused},
        {n::kErrNickCollision, &IrcClient::onNickRefused},
        {QStringLiteral("NICK"), &IrcClient::onNick},
        {QStringLiteral("QUIT"), &IrcClient::onQuit},
        {n::kRplSaslSuccess, &IrcClient::onSaslSuccess},
        {n::kErrSaslAlready, &IrcClient::onSaslAlready},
        {n::kErrSaslFail, &IrcClient::onSaslError},
        {n::kErrSaslTooLong, &IrcClient::onSaslError},
        {n::kErrSaslAborted, &IrcClient::onSaslError},
        {QStringLiteral("PRIVMSG"), &IrcClient::onPrivmsg},
        // NOTICE (and a CTCP reply in one) needs no answer: we never reply to CTCP at all.
    };
    return kHandlers.value(command, nullptr);
}

void IrcClient::handleLine(const QByteArray &raw)
{
    // Traced before parsing, so that a line parseLine() refuses still shows up in the verbose
    // output.
    trace("<-", raw);
    const std::optional<irc::Message> m = irc::parseLine(raw);
    if (!m)
        return;
    if (const Handler handle = handlerFor(m->command))
        (this->*handle)(*m);
}

void IrcClient::onPing(const irc::Message &m)
{
    m_pump.answerPing(m.param(0));
}

void IrcClient::onError(const irc::Message &m)
{
    // The server is closing the link itself, so no QUIT is sent back as dropConnection() would.
    // Servers also answer our own QUIT with ERROR, and then this completes the quit before the
    // quit timer does.
    onSocketGone(QStringLiteral("server error: ") + printable(m.param(0)));
}

void IrcClient::onCap(const irc::Message &m)
{
    m_registration.cap(m);
}

void IrcClient::onAuthenticate(const irc::Message &m)
{
    m_registration.authenticate(m);
}

void IrcClient::onSaslSuccess(const irc::Message &)
{
    m_registration.saslSucceeded();
}

void IrcClient::onSaslAlready(const irc::Message &)
{
    m_registration.saslAlready();
}

void IrcClient::onSaslError(const irc::Message &m)
{
    m_registration.saslError(m);
}

void IrcClient::onCapUnknown(const irc::Message &m)
{
    m_registration.capUnknown(m);
}

void IrcClient::onWelcome(const irc::Message &m)
{
    // A second 001 on the same connection changes nothing.
    if (m_state != State::Registering)
        return;
    // A login asked for and not done: the registration has given the connection up.
    if (!m_registration.welcomed())
        return;
    // Set before m_nick is told, so that m_facts.registered already holds when it acts.
    setState(State::Registered);
    m_registerTimer->stop();
    // Reset at this point and not on connecting: a server that accepts the link but turns the
    // login away keeps being tried at growing intervals.
    m_backoffMs = m_settings.firstBackoffMs;
    const QString nick = m_nick.welcomed(m.param(0));
    statusLine(QStringLiteral("registered as ") + nick);
    Q_EMIT registered(nick);
    // Units kept from before the connection start to move here, after the slots on registered()
    // have run.
    m_pump.pump();
}

void IrcClient::onMyInfo(const irc::Message &m)
{
    // "004 nick servername version usermodes chanmodes"
    if (m_state != State::Registered)
        return;
    // The server's text is cut to 100 characters, since it is kept and repeated in status lines.
    m_facts.version = m.param(2).left(100);
    choosePacing();
}

// Called after 004 and again after each 005, with what is known so far, so a later token can still
// correct a choice made from the version alone.
void IrcClient::choosePacing()
{
    m_pump.setFamily(pacing::familyOf(m_facts.version, m_facts.familyTokens));
}

void IrcClient::sayWhatTheServerIs()
{
    const QString version =
        printable(m_facts.version.isEmpty() ? QStringLiteral("no version") : m_facts.version);
    const pacing::Profile &profile = m_pump.profile();
    // With a pacing of the user's own the server's family decides nothing, so the line about it is
    // left out.
    const bool own = m_settings.burst || m_settings.lineIntervalMs;
    const QString pacing =
        own ? QString()
        : profile.family == pacing::Family::Unknown
            ? QStringLiteral("paced as for a server of no family we know (%1)").arg(version)
            : QStringLiteral("paced as for %1 servers (%2)")
                  .arg(pacing::familyName(profile.family), version);
    // Remembered across connections, so that a reconnect to the same kind of server does not
    // repeat the line.
    if (!pacing.isEmpty() && pacing != m_pacingSaid) {
        m_pacingSaid = pacing;
        statusLine(pacing);
    }
    QString bouncer = m_registration.bouncerSign();
    if (bouncer.isEmpty())
        bouncer = m_facts.bouncerSign;
    if (bouncer.isEmpty())
        return;
    statusLine(QStringLiteral("the server is a bouncer (it offers %1)").arg(bouncer));
    const QString partner = m_watch.watched();
    // False on the first connection, since onEndOfMotd() sets m_registeredBefore after calling
    // this. The warning therefore needs both an earlier registration and a watched partner.
    if (m_registeredBefore && !partner.isEmpty()) {
        // The bouncer kept our nick on IRC while we were away from it, so the partner saw us
        // stay, and it keeps no CTCP to replay: what was sent to us meanwhile is gone.
        statusLine(QStringLiteral("back through the bouncer during a session with %1: what %1 "
                                  "sent while we were away from it may be lost (bouncers keep "
                                  "no CTCP); if the game waits for a move that does not come, "
                                  "end the session and start a new one")
                       .arg(partner));
    }
}

void IrcClient::onIsupport(const irc::Message &m)
{
    // "005 nick TOKEN TOKEN=VALUE ... :are supported by this server"
    for (qsizetype i = 1; i + 1 < m.params.size(); ++i) {
        const QString &token = m.params[i];
        if (token.startsWith(QLatin1String("NICKLEN="))) {
            bool ok = false;
            const int n = token.mid(8).toInt(&ok);
            // A value that is no number, or not above zero, leaves the length as it was, with 0
            // still meaning unknown.
            if (ok && n > 0) {
                m_facts.nickLen = n;
                m_nick.noteNickLen(n);
            }
        } else if (token == QLatin1String("MONITOR") ||
                   token.startsWith(QLatin1String("MONITOR="))) {
            m_facts.monitor = true;
        } else if ((token.startsWith(QLatin1String("IRCD=")) ||
                    token == QLatin1String("PENALTY")) &&
                   m_facts.familyTokens.size() < 4) {
            m_facts.familyTokens << token.left(64);
        } else if (token.startsWith(QLatin1String("BOUNCER_NETID"))) {
            m_facts.bouncerSign = QStringLiteral("BOUNCER_NETID");
        }
    }
    if (m_state == State::Registered)
        choosePacing();
}

void IrcClient::onEndOfMotd(const irc::Message &)
{
    // Once per connection: a bouncer may send its MOTD again.
    const bool first = m_state == State::Registered && !m_welcomedHere;
    m_nick.endOfMotd();
    m_watch.endOfMotd();
    if (!first)
        return;
    m_welcomedHere = true;
    sayWhatTheServerIs();
    m_registeredBefore = true;
}

// An empty answer counts too: it gives an empty list, meaning that none of those asked about is
// there.
void IrcClient::onIson(const irc::Message &m)
{
    // "303 me :nick nick ...": those of the asked that are on IRC now.
    m_watch.isonAnswered(
        m.params.value(m.params.size() - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts));
}

void IrcClient::onMonitorOnline(const irc::Message &m)
{
    // "nick!user@host,..." in the last parameter.
    for (const QString &target : m.params.value(m.params.size() - 1).split(QLatin1Char(',')))
        m_watch.monitorSaid(target, true);
}

void IrcClient::onMonitorOffline(const irc::Message &m)
{
    for (const QString &target : m.params.value(m.params.size() - 1).split(QLatin1Char(','))) {
        // otherGone() takes a bare nick, so "bob!user@host" is cut to "bob"; a target without "!"
        // passes whole. If it is the nick we want, it has just become free.
        m_nick.otherGone(target.section(QLatin1Char('!'), 0, 0));
        m_watch.monitorSaid(target, false);
    }
}

void IrcClient::onMonitorFull(const irc::Message &m)
{
    // "734 me limit nick,nick :Monitor list is full": those nicks were not added.
    for (const QString &target : m.param(2).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        m_facts.monitorFull = true;
        m_nick.monitorRefused(target);
        m_watch.monitorRefused(target);
    }
}

void IrcClient::onNickRefused(const irc::Message &m)
{
    m_nick.refused(m);
}

void IrcClient::onNick(const irc::Message &m)
{
    const QString from = m.nick();
    // When m_nick takes the change as our own it has dealt with it, and it must not be reported as
    // another user's.
    if (m_nick.renamed(from, m.param(0)))
        return;
    Q_EMIT userRenamed(from, m.param(0));
    // The old nick is free after a rename just as after a quit, and it may be the one we are
    // waiting for.
    m_nick.otherGone(from);
}

void IrcClient::onQuit(const irc::Message &m)
{
    const QString who = m.nick();
    Q_EMIT userQuit(who);
    m_nick.otherGone(who);
}

void IrcClient::onPrivmsg(const irc::Message &m)
{
    if (m.params.size() < 2 || !m_nick.isOwn(m.param(0)))
        return; // a channel's message: we join none, and take requests to us alone
    // Text that is no CTCP request is dropped here. The nick length goes along as it stands, 0
    // until a 005 has given it.
    if (const std::optional<ctcp::Request> request = ctcp::parse(m.param(1)))
        Q_EMIT ctcpRequestFrom(m.source, *request, m_facts.nickLen);
}
