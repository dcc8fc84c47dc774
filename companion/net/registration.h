#pragma once

#include "companion/auth/scram.h"
#include "companion/net/irc_settings.h"
#include "companion/net/server_facts.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

class QTimer;
namespace irc {
struct Message;
}

namespace net {

class OutboundPump;

// Joining one server: the capabilities (CAP LS 302, and CAP REQ sasl when a login is asked
// for), the SASL login (PLAIN, SCRAM-SHA-256 or EXTERNAL), PASS, NICK and USER, and strict
// transport security: where each connection goes (route()), a plain-text server's upgrade to
// TLS, and the policies of servers whose certificate was checked.
//
//   CAP LS 302 / CAP REQ :sasl / CAP END; AUTHENTICATE PLAIN, then the base64 of
//   "user\0user\0password" in chunks of 400 ("+" for an empty last chunk);
//   AUTHENTICATE SCRAM-SHA-256 and its three messages (RFC 5802), the last a "+" once the
//   server's signature is right; AUTHENTICATE EXTERNAL, then "+"; AUTHENTICATE * when we give
//   up an exchange under way (a wrong signature, a challenge we cannot read); PASS, NICK, USER
//   user 0 * :realname. With a server password on a plain connection, PASS NICK USER wait
//   until the CAP LS answer holds no STS upgrade (or the server shows that it does no CAP).
//
// A login that was asked for cannot be skipped: the connection counts as registered only
// after a 903 that answered our response (and, with SCRAM, followed the server's verified
// signature). A 001 before that, a 903 or 907 out of turn, a server without CAP (421, 451) or
// without sasl, each is a failed login: giveUp, and the connection goes.
class Registration : public QObject
{
    Q_OBJECT
public:
    // Where a connection goes, and why.
    struct Route
    {
        bool tls = false;
        quint16 port = 0;
        QString why; // why TLS against the command line: an STS policy or upgrade
    };

    // SASL during registration, one step after the other; each step is taken once.
    enum class SaslStep
    {
        None,      // not asked for, or the server's list has not ended yet
        Requested, // CAP REQ sasl sent
        Mechanism, // AUTHENTICATE with the mechanism sent
        Responded, // our response sent, waiting for 903 or 904
        Aborting,  // AUTHENTICATE * sent, waiting for 904 or 906 (at most saslAbortWaitMs)
        LoggedIn   // the server's 903, believed
    };

    Registration(const IrcSettings &settings, const ServerFacts &facts, OutboundPump &pump,
                 QObject *parent = nullptr);

    // Where the next connection goes: a policy the server gave us over TLS outranks the
    // command line until it expires, and so does an upgrade heard on this run.
    Route route() const;
    // A new connection along route: nothing negotiated yet.
    void begin(const Route &route);
    // It is up: the first lines go.
    void opened();
    // It has gone.
    void lost();

    // The server's lines of the negotiation.
    void cap(const irc::Message &m);
    void authenticate(const irc::Message &m);
    void saslSucceeded();                  // 903
    void saslAlready();                    // 907
    void saslError(const irc::Message &m); // 904, 905, 906
    // 421/451: a server without CAP, while registration is held for its answer; with a login
    // asked for, no SASL here.
    void capUnknown(const irc::Message &m);
    // 001. False when a login was asked for and has not succeeded: then the connection has
    // been given up (giveUp) and must not count as registered. A server without CAP support
    // never ends the negotiation for us.
    bool welcomed();

    // A login was asked for (a SASL user, or EXTERNAL).
    bool wantsLogin() const;
    SaslStep saslStep() const { return m_conn.sasl; }
    // The login asked for has succeeded on this connection.
    bool loggedIn() const { return m_conn.sasl == SaslStep::LoggedIn; }
    // What the server made us keep: the offers of the capabilities we use.
    qsizetype kept() const { return m_conn.offered.size(); }
    // The first capability of this connection's server that only a bouncer offers (ZNC's
    // znc.in/..., soju's soju.im/..., the draft bouncer-networks); empty when none.
    QString bouncerSign() const { return m_conn.bouncerSign; }

    static constexpr qsizetype kSaslChunk = 400;
    // A server's SASL challenge, whole: SCRAM's are below 200 bytes.
    static constexpr qsizetype kMaxSaslChallenge = 8192;

Q_SIGNALS:
    // The connection is of no use and must go, for this reason (a failed login).
    void giveUp(const QString &reason);
    // A plain-text server asks for TLS on port: the next connection goes there, at once.
    void upgradeToTls(quint16 port);

private:
    void sendRegistration();
    // Sends a held PASS, NICK and USER where the server has shown it does no CAP.
    void releaseRegistration(const QString &why);
    // Acts on the sts capability; true when the connection is being replaced.
    bool handleSts(const QString &value);
    bool offersSaslMechanism(const QString &mechanism) const;
    QString mechanismName() const;
    // Our answer to the server's whole challenge (empty: "+"), as the mechanism's step asks.
    void respond(const QByteArray &challenge, bool empty);
    void sendSaslPayload(const QByteArray &payload);
    void saslFailed(const QString &why);
    // We give up an exchange under way: AUTHENTICATE *, then the failure once the server has
    // answered it or had saslAbortWaitMs.
    void abortSasl(const QString &why);
    void endCap();

    // What one connection has negotiated.
    struct Connection
    {
        bool tls = false;
        quint16 port = 0;
        // TLS with the certificate checked (trusted or pinned): only then do a server's
        // STS policies count.
        bool certificateChecked = false;
        bool capEnded = false;
        bool capAnswered = false; // the server answered CAP LS
        bool registrationHeld = false;
        QString abortReason; // while Aborting: why we gave up
        SaslStep sasl = SaslStep::None;
        std::optional<scram::Client> scram;
        QByteArray saslIn;               // a server challenge arriving in chunks
        QHash<QString, QString> offered; // of the capabilities we use: name -> value
        QString bouncerSign;
    };

    const IrcSettings &m_settings;
    const ServerFacts &m_facts;
    OutboundPump &m_pump;
    QTimer *m_capWaitTimer;
    QTimer *m_abortTimer;
    Connection m_conn;
    // A plain-text server told us to use TLS on this port: for the rest of this run we do.
    std::optional<quint16> m_upgradePort;
};

} // namespace net
