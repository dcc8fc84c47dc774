#pragma once

#include "companion/ctcp.h"
#include "companion/irc_message.h"
#include "companion/outbound.h"
#include "companion/token_bucket.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

class QSslError;
class QTcpSocket;
class QTimer;

// What the client needs to reach and join one IRC network.
struct IrcSettings
{
    QString host;
    quint16 port = 6667;
    bool tls = false;
    QString tlsCaFile;        // trusted in addition to the system's certificates
    bool tlsInsecure = false; // no certificate check at all: only when asked for explicitly
    QString nick;
    QString user = QStringLiteral("gridwick");
    QString realname = QStringLiteral("IRC Gridwick");
    std::optional<QString> password; // the server password (PASS)
    QString saslUser;                // SASL PLAIN when not empty
    std::optional<QString> saslPassword;
    int burst = TokenBucket::kDefaultBurst;
    qint64 lineIntervalMs = TokenBucket::kDefaultIntervalMs;
    // While we go by another nick: how often to try our own again where the server cannot
    // tell us (no MONITOR) when it frees.
    qint64 nickRetryMs = 30000;
    qint64 registrationTimeoutMs = 60000;
    // Silence from the server this long: we ask with a PING, and give up after as long again.
    qint64 idleTimeoutMs = 120000;
    qint64 firstBackoffMs = 1000;
    qint64 maxBackoffMs = 60000;
    qsizetype maxQueuedUnits = outbound::Queue::kDefaultMaxUnits;
    bool verbose = false;
};

// One IRC connection at a time, kept up for as long as the client runs: registration (CAP LS
// 302, SASL PLAIN when asked, PASS, NICK, USER), PING/PONG, nick in use and regaining the
// own nick, reconnecting with a doubling back-off. The game's messages are queued as whole
// units (outbound::Unit), paced by a token bucket, kept while disconnected and sent after
// the next registration. Status lines go to stderr.
//
// The lines it speaks, besides the units it is handed (client -> server unless marked):
//   CAP LS 302 / CAP REQ :sasl / CAP END; AUTHENTICATE PLAIN, then the base64 of
//   "user\0user\0password" in chunks of 400 ("+" for an empty last chunk);
//   PASS, NICK, USER user 0 * :realname; PONG :token (for every PING); PING :gridwick (when
//   the server has been silent); MONITOR + nick / MONITOR - nick; NICK nick (regaining);
//   QUIT :message.
//   server -> client: 001 (our nick), 005 (NICKLEN, MONITOR), 376/422 (registration done),
//   432/433/436 (nick refused, in use, collision), 730/731 (monitored nick online/offline),
//   900/903/904/905/906/907 (SASL), CAP LS/ACK/NAK, NICK/QUIT (ours or another's), ERROR,
//   PRIVMSG carrying a CTCP request.
class IrcClient : public QObject
{
    Q_OBJECT
public:
    explicit IrcClient(IrcSettings settings, QObject *parent = nullptr);
    ~IrcClient() override;

    // Starts connecting; from then on it reconnects until quit().
    void start();
    // Sends QUIT (when connected) and closes; finished() follows.
    void quit(const QString &message);

    bool isRegistered() const { return m_state == State::Registered; }
    // The nick we go by now; before the first registration the one we ask for.
    QString nick() const { return m_nick.isEmpty() ? m_settings.nick : m_nick; }
    QString wantedNick() const { return m_settings.nick; }

    // Queues one unit (sent whole, paced); kept across disconnects. A unit dropped to make
    // room is reported on stderr.
    void send(outbound::Unit unit);
    qsizetype queuedUnits() const { return m_units.size(); }
    // The relay prefix sizes the peer's copy of our lines will carry.
    outbound::RelayLimits relayLimits() const;

    qint64 nextBackoffMs() const { return m_backoffMs; }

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
    void onReadyRead();
    void onSocketGone(const QString &reason);
    void onSslErrors(const QList<QSslError> &errors);
    void scheduleReconnect();
    void dropConnection(const QString &reason);

    void handleLine(const QByteArray &raw);
    void handleMessage(const irc::Message &m);
    void handleCap(const irc::Message &m);
    void handleAuthenticate(const irc::Message &m);
    void handleIsupport(const irc::Message &m);
    void handleNickRefused(const irc::Message &m);
    void handleNick(const irc::Message &m);
    void handleRegistered(const irc::Message &m);
    void saslFailed(const QString &why);
    void endCap();
    void startRegain();
    void stopRegain();
    void tryOwnNick();

    QString alternateNick(int attempt) const;
    bool isOwn(const QString &nick) const;

    // Control lines (registration, PONG, NICK ...) go before the game's units; urgent ones
    // (PONG) to the front.
    void sendControl(const QString &command, const QStringList &params, bool urgent = false);
    void writeLine(const QByteArray &line);
    void pump();
    void status(const QString &text) const;
    void trace(const char *direction, const QByteArray &line) const;

    IrcSettings m_settings;
    State m_state = State::Idle;
    QTcpSocket *m_socket = nullptr;
    irc::LineReader m_reader;
    TokenBucket m_bucket;
    outbound::Queue m_units;
    std::deque<QByteArray> m_control;

    QTimer *m_pumpTimer;
    QTimer *m_reconnectTimer;
    QTimer *m_registerTimer;
    QTimer *m_idleTimer;
    QTimer *m_regainTimer;
    QTimer *m_quitTimer;
    bool m_pingSent = false;
    qint64 m_backoffMs;

    QString m_nick; // as the server knows us, once registered
    int m_nickAttempt = 0;
    int m_nickLen = 0; // NICKLEN from 005, 0 while unknown
    bool m_monitor = false;
    bool m_monitoring = false;
    bool m_capEnded = false;
    bool m_saslStarted = false;
    QStringList m_caps;
};
