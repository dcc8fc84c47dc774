#pragma once

#include "companion/proto/ctcp.h"
#include "companion/proto/irc_message.h"
#include "companion/proto/outbound.h"
#include "companion/auth/scram.h"
#include "companion/proto/token_bucket.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

class QSslError;
class QTcpSocket;
class QTimer;

enum class SaslMechanism
{
    Plain,
    ScramSha256,
    External // the account of the client certificate
};

// What the client needs to reach and join one IRC network.
struct IrcSettings
{
    QString host;
    quint16 port = 6667;
    bool tls = false;
    QString tlsCaFile;        // trusted in addition to the system's certificates
    bool tlsInsecure = false; // no certificate check at all: only when asked for explicitly
    // SHA-256 digests of server certificates trusted whatever their issuer or name.
    QList<QByteArray> tlsPins;
    QSslCertificate tlsCertificate; // our client certificate, when not null
    QSslKey tlsKey;
    QString nick;
    QString user = QStringLiteral("gridwick");
    QString realname = QStringLiteral("IRC Gridwick");
    std::optional<QString> password; // the server password (PASS)
    // SASL is used when saslUser is set, or for EXTERNAL (which needs no user name).
    SaslMechanism saslMechanism = SaslMechanism::Plain;
    QString saslUser;
    std::optional<QString> saslPassword;
    // The STS policy file; empty keeps policies for this run only.
    QString stsFile;
    int burst = TokenBucket::kDefaultBurst;
    qint64 lineIntervalMs = TokenBucket::kDefaultIntervalMs;
    // While we go by another nick: how often to try our own again where the server cannot
    // tell us (no MONITOR) when it frees.
    qint64 nickRetryMs = 30000;
    // How often to ask (ISON) whether the watched nick is still on IRC where the server has
    // no MONITOR.
    qint64 watchIntervalMs = 30000;
    // With a server password on a plain connection: how long to wait for the answer to CAP
    // LS before registering anyway (a server that ignores CAP offers no STS either).
    qint64 capWaitMs = 5000;
    qint64 registrationTimeoutMs = 60000;
    // Silence from the server this long: we ask with a PING, and give up after as long again.
    qint64 idleTimeoutMs = 120000;
    qint64 firstBackoffMs = 1000;
    qint64 maxBackoffMs = 60000;
    qsizetype maxQueuedUnits = outbound::Queue::kDefaultMaxUnits;
    bool verbose = false;
};

// One IRC connection at a time, kept up for as long as the client runs: registration (CAP LS
// 302, SASL when asked, PASS, NICK, USER; with a password in plain text, PASS NICK USER only
// once the CAP LS answer holds no STS upgrade), PING/PONG, nick in use and regaining the own nick,
// reconnecting with a doubling back-off; strict transport security (STS) as servers ask. The game's
// messages are queued as whole units (outbound::Unit), paced by a token bucket, kept while
// disconnected and sent after the next registration. Status lines go to stderr.
//
// The lines it speaks, besides the units it is handed (client -> server unless marked):
//   CAP LS 302 / CAP REQ :sasl / CAP END; AUTHENTICATE PLAIN, then the base64 of
//   "user\0user\0password" in chunks of 400 ("+" for an empty last chunk);
//   AUTHENTICATE SCRAM-SHA-256 and its three messages (RFC 5802), the last a "+" once the
//   server's signature is right; AUTHENTICATE EXTERNAL, then "+";
//   PASS, NICK, USER user 0 * :realname; PONG :token (for the latest PING); PING :gridwick (when
//   the server has been silent); MONITOR + nick / MONITOR - nick (our own nick while we
//   regain it, and the watched nick); ISON nick (the watched nick, without MONITOR);
//   NICK nick (regaining); QUIT :message.
//   server -> client: 001 (our nick), 005 (NICKLEN, MONITOR), 303 (ISON's answer),
//   376/422 (registration done), 421/451 (no CAP: a held registration goes on),
//   432/433/436 (nick refused, in use, collision), 730/731 (monitored nicks online/offline),
//   734 (MONITOR list full: the watched nick goes by ISON, regaining by its timer),
//   900/903/904/905/906/907 (SASL), AUTHENTICATE (SASL challenges, in chunks of 400),
//   CAP LS (sasl, sts)/ACK/NAK, NICK/QUIT (ours or another's), ERROR,
//   PRIVMSG carrying a CTCP request.
class IrcClient : public QObject
{
    Q_OBJECT
public:
    explicit IrcClient(IrcSettings settings, QObject *parent = nullptr);
    ~IrcClient() override;

    // Starts connecting; from then on it reconnects until quit().
    void start();
    // Sends what is still queued, at the usual pace and for at most kQuitDrainMs (what is
    // left then is reported on stderr), then QUIT, and closes; finished() follows. Units
    // handed over meanwhile go out too. Without a registered connection nothing queued can
    // go: QUIT (when connected) at once.
    void quit(const QString &message);
    static constexpr int kQuitDrainMs = 10000;
    // How long the server may take to close the connection after our QUIT.
    static constexpr int kQuitCloseMs = 3000;

    bool isRegistered() const { return m_state == State::Registered; }
    // The nick we go by now; before the first registration the one we ask for.
    QString nick() const { return m_conn.nick.isEmpty() ? m_settings.nick : m_conn.nick; }
    QString wantedNick() const { return m_settings.nick; }

    // Queues one unit (sent whole, paced); kept across disconnects. A unit dropped to make
    // room is reported on stderr.
    void send(outbound::Unit unit);
    qsizetype queuedUnits() const { return m_units.size(); }
    // The relay prefix sizes the peer's copy of our lines will carry.
    outbound::RelayLimits relayLimits() const;

    qint64 nextBackoffMs() const { return m_backoffMs; }
    // What the server has made us keep on this connection: lines of ours waiting to answer
    // it and the capabilities it offered. A flood from the server must not grow it.
    qsizetype keptFromServer() const;

    // Watches one nick (empty: none) for leaving IRC, across our reconnects; a new nick
    // replaces the old. watchedNickLeft follows once each time it is seen gone after it was
    // seen online on the same connection; not again until it has been seen back. After a
    // reconnect, units to a nick seen online before wait until it is seen again.
    void watchNick(const QString &nick);
    QString watchedNick() const { return m_watch; }

Q_SIGNALS:
    // After every registration, with the nick the server gave us.
    void registered(const QString &nick);
    // Our nick changed while registered (won back, or changed by the server).
    void nickChanged(const QString &nick);
    void disconnected();
    // A CTCP request in a PRIVMSG from nick.
    void ctcpRequest(const QString &nick, const ctcp::Request &request);
    // The same request with its whole source ("nick!user@host", maybe empty or a server's
    // name) and the server's NICKLEN (0 while unknown): what the inbound pairing goes by.
    void ctcpRequestFrom(const QString &source, const ctcp::Request &request, int nickLen);
    // Another user quit or changed nick (their unpaired key goes or moves).
    void userQuit(const QString &nick);
    void userRenamed(const QString &from, const QString &to);
    // The watched nick has left IRC (quit, lost its connection or changed nick).
    void watchedNickLeft(const QString &nick);
    // quit() has completed.
    void finished();

private:
    enum class State
    {
        Idle,
        Connecting,
        Registering,
        Registered,
        Waiting, // for the reconnect timer
        Quitting,
        Finished
    };

    void connectNow();
    void onConnected();
    void sendRegistration();
    // Sends a held PASS, NICK and USER where the server has shown it does no CAP.
    void releaseRegistration(const QString &why);
    void onReadyRead();
    void onSocketGone(const QString &reason);
    void onSslErrors(const QList<QSslError> &errors);
    void scheduleReconnect();
    void dropConnection(const QString &reason);
    // The goodbye itself: QUIT past the token bucket, then close.
    void sendQuit(const QString &message);

    void handleLine(const QByteArray &raw);
    void handleMessage(const irc::Message &m);
    void handleCap(const irc::Message &m);
    void handleAuthenticate(const irc::Message &m);
    void handleSaslSuccess();
    void sendSaslPayload(const QByteArray &payload);
    bool wantsSasl() const;
    QString mechanismName() const;
    // Acts on the sts capability; true when the connection is being replaced.
    bool handleSts(const QString &value);
    void handleIsupport(const irc::Message &m);
    void handleNickRefused(const irc::Message &m);
    void handleNick(const irc::Message &m);
    void handleRegistered(const irc::Message &m);
    // Whether this server's CAP LS offered SASL with this mechanism.
    bool offersSaslMechanism(const QString &mechanism) const;
    void saslFailed(const QString &why);
    void endCap();
    void startRegain();
    void stopRegain();
    void tryOwnNick();
    void startWatch();
    void stopWatch();
    // The server's MONITOR list had no room for nick (734).
    void monitorRefused(const QString &nick);
    void askIson();
    void handleIson(const irc::Message &m);
    void watchSeen(bool online);
    // Which units wait for the watched nick's return after our reconnect (none: empty).
    outbound::Queue::Hold holdForWatch() const;

    QString alternateNick(int attempt) const;
    bool isOwn(const QString &nick) const;
    // A nick the server names as ours: one the game and the peers can use, and within this
    // server's NICKLEN once known.
    bool isValidOwnNick(const QString &nick) const;

    // Control lines (registration, MONITOR, our idle PING) go before the game's units; an
    // urgent one to the front. PONG and regaining our nick have places of their own (pump).
    void sendControl(const QString &command, const QStringList &params, bool urgent = false);
    void writeLine(const QByteArray &line);
    void pump();
    void status(const QString &text) const;
    void trace(const char *direction, const QByteArray &line) const;

    // SASL during registration, one step after the other; each step is taken once.
    enum class SaslStep
    {
        None,      // not asked for, or the server's list has not ended yet
        Requested, // CAP REQ sasl sent
        Mechanism, // AUTHENTICATE with the mechanism sent
        Responded  // our response sent, waiting for 903 or 904
    };
    // Where the next connection goes, and why.
    struct Route
    {
        bool tls = false;
        quint16 port = 0;
        QString why; // why TLS against the command line: an STS policy or upgrade
    };
    Route routeNow();

    // Everything one connection learns or has in flight. A new connection replaces it
    // whole, so nothing of the last server carries over by accident.
    struct Connection
    {
        irc::LineReader reader;
        std::deque<QByteArray> control; // our own lines, before the game's units
        bool pingSent = false;          // our idle PING, waiting for any line back
        QString nick;                   // as the server knows us, once registered
        int nickAttempt = 0;
        int nickLen = 0; // NICKLEN from this server's 005, 0 while unknown
        bool monitor = false;
        bool monitoring = false;
        bool monitorFull = false; // a 734 came: what MONITOR would watch goes by ISON
        bool capEnded = false;
        // PASS, NICK and USER wait for the CAP LS answer (a password in plain text).
        bool registrationHeld = false;
        SaslStep sasl = SaslStep::None;
        std::optional<scram::Client> scram;
        QByteArray saslIn; // a server challenge arriving in chunks
        bool tls = false;
        quint16 port = 0;
        // TLS with the certificate checked (trusted or pinned): only then do a server's
        // STS policies count.
        bool certificateChecked = false;
        QHash<QString, QString> offered; // of the capabilities we use: name -> value
        std::optional<QByteArray> pong;  // the answer to the latest PING, not yet sent
        bool regainWaiting = false;      // a NICK for our own nick, after the game's units
        bool welcomed = false;           // past the end of the MOTD
        QString watchMonitored;          // the watched nick as it is on the MONITOR list
        std::deque<QString> isonAsked;   // the nick of each ISON not answered yet, in order
        bool watchSeen = false;          // the watched nick seen on IRC on this connection
        bool watchMissed = false;        // ... and said missing here before it was seen
    };

    IrcSettings m_settings;
    State m_state = State::Idle;
    QTcpSocket *m_socket = nullptr;
    Connection m_conn;
    TokenBucket m_bucket;
    TokenBucket m_pongBucket; // one PONG per line interval, besides m_bucket
    outbound::Queue m_units;

    QTimer *m_pumpTimer;
    QTimer *m_reconnectTimer;
    QTimer *m_registerTimer;
    QTimer *m_idleTimer;
    QTimer *m_regainTimer;
    QTimer *m_quitTimer;
    // While quit() waits for the queue to drain: the QUIT message, and the bound.
    std::optional<QString> m_drainingQuit;
    QTimer *m_drainTimer;
    QTimer *m_watchTimer;
    QTimer *m_capWaitTimer;
    QString m_watch;
    // Seen on IRC since the watch began or its last departure, on this connection or before.
    bool m_watchOnline = false;
    qint64 m_backoffMs;
    // A plain-text server told us to use TLS on this port: for the rest of this run we do.
    std::optional<quint16> m_stsUpgradePort;
    bool m_reconnectAtOnce = false;
    // The largest NICKLEN seen on this network: it sizes what we queue (relay limits) and
    // the alternate nicks until the next server says its own.
    int m_networkNickLen = 0;
};
