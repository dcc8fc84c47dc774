#include "companion/net/registration.h"

#include "companion/auth/sts_store.h"
#include "companion/net/outbound_pump.h"
#include "companion/net/status_line.h"
#include "companion/proto/irc_message.h"

#include <QDateTime>
#include <QTimer>

namespace net {

namespace {

// The capabilities whose offer we look at; the rest of a server's list is not kept.
bool isUsedCap(const QString &name)
{
    return name == QLatin1String("sasl") || name == QLatin1String("sts");
}

// A capability that only bouncers offer: their vendor names, and the IRCv3 draft for
// bouncers with several networks.
bool isBouncerCap(const QString &name)
{
    return name.startsWith(QLatin1String("znc.in/")) ||
           name.startsWith(QLatin1String("soju.im/")) ||
           name == QLatin1String("draft/bouncer-networks");
}

} // namespace

Registration::Registration(const IrcSettings &settings, const ServerFacts &facts,
                           OutboundPump &pump, QObject *parent)
    : QObject(parent), m_settings(settings), m_facts(facts), m_pump(pump),
      m_capWaitTimer(new QTimer(this)), m_abortTimer(new QTimer(this))
{
    m_capWaitTimer->setSingleShot(true);
    connect(m_capWaitTimer, &QTimer::timeout, this,
            [this] { releaseRegistration(QStringLiteral("no answer to CAP LS")); });
    m_abortTimer->setSingleShot(true);
    connect(m_abortTimer, &QTimer::timeout, this, [this] {
        if (m_conn.sasl == SaslStep::Aborting)
            saslFailed(m_conn.abortReason +
                       QStringLiteral(" (no answer to AUTHENTICATE * within %1 s)")
                           .arg(double(m_settings.saslAbortWaitMs) / 1000.0));
    });
}

Registration::Route Registration::route() const
{
    Route route{m_settings.tls, m_settings.port, {}};
    // A TLS failure under a policy is tried again with TLS, never in plain text.
    if (!m_settings.stsFile.isEmpty()) {
        QString error;
        QString notice;
        const sts::Store store(m_settings.stsFile);
        const std::optional<sts::Policy> policy =
            store.lookup(m_settings.host, QDateTime::currentSecsSinceEpoch(), &error, &notice);
        if (!notice.isEmpty())
            statusLine(QStringLiteral("STS: ") + printable(notice, 1024));
        if (policy) {
            if (!route.tls || route.port != policy->port)
                route.why = QStringLiteral("STS policy");
            route.tls = true;
            route.port = policy->port;
            return route;
        }
        if (!error.isEmpty())
            statusLine(QStringLiteral("STS policies not read: ") + printable(error, 1024));
    }
    if (m_upgradePort) {
        route.why = QStringLiteral("STS upgrade");
        route.tls = true;
        route.port = *m_upgradePort;
    }
    return route;
}

void Registration::begin(const Route &route)
{
    m_abortTimer->stop();
    m_conn = Connection();
    m_conn.tls = route.tls;
    m_conn.port = route.port;
    m_conn.certificateChecked = route.tls && !m_settings.tlsInsecure;
}

void Registration::opened()
{
    m_pump.sendControl(QStringLiteral("CAP"), {QStringLiteral("LS"), QStringLiteral("302")});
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

void Registration::lost()
{
    m_capWaitTimer->stop();
    m_abortTimer->stop();
}

void Registration::sendRegistration()
{
    m_conn.registrationHeld = false;
    m_capWaitTimer->stop();
    if (m_settings.password)
        m_pump.sendControl(QStringLiteral("PASS"), {*m_settings.password});
    m_pump.sendControl(QStringLiteral("NICK"), {m_settings.nick});
    m_pump.sendControl(QStringLiteral("USER"), {m_settings.user, QStringLiteral("0"),
                                                QStringLiteral("*"), m_settings.realname});
}

void Registration::releaseRegistration(const QString &why)
{
    if (!m_conn.registrationHeld || !m_facts.registering)
        return;
    // A server without CAP cannot offer STS either: its answer is the plain text we were
    // told to use.
    statusLine(QStringLiteral("the server does not negotiate capabilities (%1): registering "
                              "without them")
                   .arg(why));
    sendRegistration();
}

void Registration::capUnknown(const irc::Message &m)
{
    // "421 * CAP :Unknown command", "451 * :You have not registered": CAP LS is all we have
    // sent while registration is held; with a login asked for, CAP REQ or AUTHENTICATE.
    const QString command = m.params.size() < 3 ? QString() : m.param(1);
    if (!command.isEmpty() && command.compare(QLatin1String("CAP"), Qt::CaseInsensitive) != 0 &&
        command.compare(QLatin1String("AUTHENTICATE"), Qt::CaseInsensitive) != 0)
        return;
    const QString what =
        printable(m.command + QLatin1Char(' ') + m.params.value(m.params.size() - 1));
    if (wantsLogin() && !loggedIn() && m_facts.registering) {
        saslFailed(QStringLiteral("no SASL here: the server does not negotiate capabilities "
                                  "(%1)")
                       .arg(what));
        return;
    }
    releaseRegistration(what);
}

bool Registration::welcomed()
{
    if (wantsLogin() && !loggedIn()) {
        // Registered by the server, but not logged in: going on would pass for the account's
        // owner without being it, or lack what the network requires of us.
        if (m_conn.sasl == SaslStep::Aborting)
            saslFailed(m_conn.abortReason);
        else if (!m_conn.capAnswered)
            saslFailed(QStringLiteral("no SASL here: the server registered us without "
                                      "negotiating capabilities"));
        else
            saslFailed(QStringLiteral("the server welcomed us before the login succeeded"));
        return false;
    }
    m_conn.capEnded = true;
    m_conn.offered.clear();
    return true;
}

bool Registration::wantsLogin() const
{
    return !m_settings.saslUser.isEmpty() || m_settings.saslMechanism == SaslMechanism::External;
}

QString Registration::mechanismName() const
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

bool Registration::offersSaslMechanism(const QString &mechanism) const
{
    const auto sasl = m_conn.offered.constFind(QStringLiteral("sasl"));
    if (sasl == m_conn.offered.cend())
        return false;
    // "sasl" without a list of mechanisms: any may be tried.
    return sasl->isEmpty() ||
           sasl->split(QLatin1Char(',')).contains(mechanism, Qt::CaseInsensitive);
}

void Registration::cap(const irc::Message &m)
{
    const QString sub = m.param(1).toUpper();
    if (sub == QLatin1String("LS")) {
        // Only while negotiating, and only what we use: a server repeating its list cannot
        // grow what we keep.
        if (m_conn.capEnded || m_conn.sasl != SaslStep::None)
            return;
        m_conn.capAnswered = true;
        // 302 lists may come in several lines, "*" before the list in all but the last.
        const bool more = m.params.size() >= 4 && m.param(2) == QLatin1String("*");
        for (const QString &cap :
             m.params.value(m.params.size() - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString name = cap.section(QLatin1Char('='), 0, 0);
            if (isUsedCap(name))
                m_conn.offered.insert(name, cap.section(QLatin1Char('='), 1));
            else if (m_conn.bouncerSign.isEmpty() && isBouncerCap(name))
                m_conn.bouncerSign = printable(name, 64);
        }
        if (more)
            return;
        if (const auto sts = m_conn.offered.constFind(QStringLiteral("sts"));
            sts != m_conn.offered.cend() && handleSts(*sts))
            return;
        if (m_conn.registrationHeld)
            sendRegistration();
        if (!wantsLogin()) {
            endCap();
            return;
        }
        if (!offersSaslMechanism(mechanismName())) {
            saslFailed(m_conn.offered.contains(QStringLiteral("sasl"))
                           ? QStringLiteral("the server offers no SASL ") + mechanismName()
                           : QStringLiteral("no SASL here: the server offers no sasl capability"));
            return;
        }
        m_conn.sasl = SaslStep::Requested;
        m_pump.sendControl(QStringLiteral("CAP"), {QStringLiteral("REQ"), QStringLiteral("sasl")});
    } else if (sub == QLatin1String("ACK")) {
        const QStringList acked =
            m.params.value(m.params.size() - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (m_conn.sasl == SaslStep::Requested && acked.contains(QLatin1String("sasl"))) {
            m_conn.sasl = SaslStep::Mechanism;
            m_pump.sendControl(QStringLiteral("AUTHENTICATE"), {mechanismName()});
        }
    } else if (sub == QLatin1String("NAK")) {
        // Only the answer to our CAP REQ counts. Any other NAK answers nothing we asked: with
        // a login to come, ending the negotiation on it would end the login before it began.
        if (m_conn.sasl == SaslStep::Requested)
            saslFailed(QStringLiteral("the server refused the sasl capability"));
        else if (!wantsLogin())
            endCap();
    }
}

bool Registration::handleSts(const QString &value)
{
    const sts::Offer offer = sts::parseOffer(value);
    if (!m_conn.tls) {
        // In plain text only the way to TLS counts; a duration here could be anyone's.
        if (!offer.port)
            return false;
        m_upgradePort = *offer.port;
        statusLine(QStringLiteral("STS: the server asks for TLS on port %1").arg(*offer.port));
        Q_EMIT upgradeToTls(*offer.port);
        return true;
    }
    // Over TLS the port we are on is the policy's; a port= here is not ours to follow.
    if (!offer.duration || !m_conn.certificateChecked || m_settings.stsFile.isEmpty())
        return false;
    QString error;
    QString notice;
    const sts::Store store(m_settings.stsFile);
    const bool kept = store.record(m_settings.host, m_conn.port, *offer.duration,
                                   QDateTime::currentSecsSinceEpoch(), &error, &notice);
    if (!notice.isEmpty())
        statusLine(QStringLiteral("STS: ") + printable(notice, 1024));
    if (!kept)
        statusLine(QStringLiteral("STS policy not kept: ") + printable(error, 1024));
    else if (*offer.duration == 0)
        statusLine(QStringLiteral("STS policy for %1 removed").arg(printable(m_settings.host)));
    return false;
}

void Registration::sendSaslPayload(const QByteArray &raw)
{
    const QByteArray payload = raw.toBase64();
    for (qsizetype i = 0; i < payload.size(); i += kSaslChunk)
        m_pump.sendControl(QStringLiteral("AUTHENTICATE"),
                           {QString::fromLatin1(payload.mid(i, kSaslChunk))});
    if (payload.size() % kSaslChunk == 0)
        m_pump.sendControl(QStringLiteral("AUTHENTICATE"), {QStringLiteral("+")});
}

void Registration::authenticate(const irc::Message &m)
{
    if (m_conn.sasl != SaslStep::Mechanism && m_conn.sasl != SaslStep::Responded)
        return;
    const QString chunk = m.param(0);
    // A challenge comes in chunks of 400; a shorter one (or "+") ends it.
    if (chunk != QLatin1String("+")) {
        m_conn.saslIn += chunk.toLatin1();
        if (m_conn.saslIn.size() > kMaxSaslChallenge) {
            abortSasl(QStringLiteral("the server's SASL challenge is too long"));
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
        abortSasl(QStringLiteral("the server's SASL challenge is not base64"));
        return;
    }
    respond(decoded.decoded, empty);
}

void Registration::respond(const QByteArray &challenge, bool empty)
{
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
        if (const std::optional<QByteArray> final = exchange.serverFirst(challenge))
            sendSaslPayload(*final);
        else
            abortSasl(printable(exchange.error()));
        return;
    case scram::Client::State::SentFinal:
        // The server proves it knows the password before we believe any success.
        if (exchange.serverFinal(challenge))
            m_pump.sendControl(QStringLiteral("AUTHENTICATE"), {QStringLiteral("+")});
        else
            abortSasl(printable(exchange.error()));
        return;
    case scram::Client::State::Start:
    case scram::Client::State::Verified:
    case scram::Client::State::Failed:
        return;
    }
}

void Registration::saslSucceeded()
{
    if (!wantsLogin() || loggedIn())
        return;
    switch (m_conn.sasl) {
    case SaslStep::Aborting:
        saslFailed(m_conn.abortReason);
        return;
    case SaslStep::Responded:
        break;
    case SaslStep::None:
    case SaslStep::Requested:
    case SaslStep::Mechanism:
    case SaslStep::LoggedIn:
        saslFailed(QStringLiteral("the server says the login succeeded before our answer"));
        return;
    }
    // With SCRAM, the server's word is not enough: only its signature shows that it is the
    // server that holds our password.
    if (m_settings.saslMechanism == SaslMechanism::ScramSha256 &&
        (!m_conn.scram || m_conn.scram->state() != scram::Client::State::Verified)) {
        saslFailed(QStringLiteral("the server says the login succeeded but has not proved "
                                  "that it knows the password"));
        return;
    }
    m_conn.sasl = SaslStep::LoggedIn;
    endCap();
}

void Registration::saslAlready()
{
    // "You have already authenticated": a fresh connection cannot have, unless by our 903.
    if (!wantsLogin() || loggedIn())
        return;
    saslFailed(m_conn.sasl == SaslStep::Aborting
                   ? m_conn.abortReason
                   : QStringLiteral("the server says we logged in already, before our login"));
}

void Registration::saslError(const irc::Message &m)
{
    if (!wantsLogin() || loggedIn())
        return;
    // The answer to our AUTHENTICATE *: the reason is ours.
    if (m_conn.sasl == SaslStep::Aborting) {
        saslFailed(m_conn.abortReason);
        return;
    }
    saslFailed(printable(m.params.value(m.params.size() - 1)));
}

void Registration::abortSasl(const QString &why)
{
    // The standard way out of an exchange under way: AUTHENTICATE *, which the server answers
    // with 904 or 906; only then (or after saslAbortWaitMs) does the connection go.
    m_conn.sasl = SaslStep::Aborting;
    m_conn.abortReason = why;
    m_conn.saslIn.clear();
    m_pump.sendControl(QStringLiteral("AUTHENTICATE"), {QStringLiteral("*")});
    m_abortTimer->start(int(qMax<qint64>(m_settings.saslAbortWaitMs, 0)));
}

void Registration::saslFailed(const QString &why)
{
    m_abortTimer->stop();
    // We were asked to log in; going on without it would pass for someone else's nick or
    // lack what the network requires. Try again later, as after any other failure.
    statusLine(QStringLiteral("SASL authentication failed: ") + why);
    Q_EMIT giveUp(QStringLiteral("SASL authentication failed"));
}

void Registration::endCap()
{
    if (m_conn.capEnded)
        return;
    m_conn.capEnded = true;
    m_conn.offered.clear();
    m_pump.sendControl(QStringLiteral("CAP"), {QStringLiteral("END")});
}

} // namespace net
