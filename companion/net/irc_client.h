#pragma once

#include "companion/net/irc_settings.h"
#include "companion/net/monitor_list.h"
#include "companion/net/nick_keeper.h"
#include "companion/net/outbound_pump.h"
#include "companion/net/partner_watch.h"
#include "companion/net/registration.h"
#include "companion/net/server_facts.h"
#include "companion/proto/ctcp.h"
#include "companion/proto/irc_message.h"
#include "companion/proto/outbound.h"

#include <QObject>
#include <QString>

#include <optional>

class QTcpSocket;
class QTimer;

// One IRC connection at a time, kept up for as long as the client runs, and the thin owner of
// its parts: the registration (CAP, SASL, PASS NICK USER, STS; net/registration.h), the nick
// keeper (net/nick_keeper.h), the partner watch (net/partner_watch.h) and the paced outbound
// pump (net/outbound_pump.h). The connection itself has the socket, PING/PONG, the idle
// check, reconnecting with a doubling back-off, the goodbye, and the table that hands each
// line of the server to the part it concerns. The game's messages are queued as whole units
// (outbound::Unit), paced, kept while disconnected and sent after the next registration.
// Status lines go to stderr.
//
// The lines it speaks itself (client -> server): PONG :token (for the latest PING); PING
// :gridwick (when the server has been silent); QUIT :message. Its parts speak CAP,
// AUTHENTICATE, PASS, NICK, USER (registration), NICK and MONITOR for our own nick (nick
// keeper), MONITOR and ISON for the partner (watch).
//   server -> client: 001 (our nick), 005 (NICKLEN, MONITOR), 303 (ISON's answer),
//   376/422 (registration done), 421/451 (no CAP: a held registration goes on),
//   432/433/436 (nick refused, in use, collision), 730/731 (monitored nicks online/offline),
//   734 (MONITOR list full: the watched nick goes by ISON, regaining by its timer),
//   900/903/904/905/906/907 (SASL), AUTHENTICATE (SASL challenges, in chunks of 400),
//   CAP LS (sasl, sts)/ACK/NAK, NICK/QUIT (ours or another's), ERROR, PING,
//   PRIVMSG carrying a CTCP request.
class IrcClient : public QObject, private net::LineWire
{
    Q_OBJECT
public:
    explicit IrcClient(IrcSettings settings, QObject *parent = nullptr);
    ~IrcClient() override;

    // Starts connecting; from then on it reconnects until quit().
    void start();
    // Sends what is still queued, at the usual pace and for at most the settings'
    // quitDrainMs (what is left then is reported on stderr), then QUIT, and closes;
    // finished() follows. Units handed over meanwhile go out too. Without a registered
    // connection nothing queued can go: QUIT (when connected) at once.
    void quit(const QString &message);
    // How long the server may take to close the connection after our QUIT.
    static constexpr int kQuitCloseMs = 3000;

    bool isRegistered() const { return m_state == State::Registered; }
    // The nick we go by now; before the first registration the one we ask for.
    QString nick() const { return m_nick.nick(); }

    // Queues one unit (sent whole, paced); kept across disconnects. A unit dropped to make
    // room is reported on stderr.
    void send(outbound::Unit unit);
    qsizetype queuedUnits() const { return m_pump.queuedUnits(); }
    // The pacing in force: the profile of the server's family, or what the settings ask for.
    const pacing::Profile &pacingProfile() const { return m_pump.profile(); }
    // The relay prefix sizes the peer's copy of our lines will carry.
    outbound::RelayLimits relayLimits() const;

    qint64 nextBackoffMs() const { return m_backoffMs; }
    // What the server has made us keep on this connection: lines of ours waiting to answer
    // it and the capabilities it offered. A flood from the server must not grow it.
    qsizetype keptFromServer() const;

    // Watches one nick (empty: none) for leaving IRC, across our reconnects; a new nick
    // replaces the old (net/partner_watch.h).
    void watchNick(const QString &nick) { m_watch.watch(nick); }

Q_SIGNALS:
    // After every registration, with the nick the server gave us.
    void registered(const QString &nick);
    // Our nick changed while registered (won back, or changed by the server).
    void nickChanged(const QString &nick);
    // A registered connection has been lost.
    void disconnected();
    // A connection ended before it registered (unreachable, refused, the login refused, no
    // answer), with the reason it says on stderr; a back-off follows. Leaving a plain
    // connection for TLS at once (STS) is no failure and is not reported.
    void attemptFailed(const QString &reason);
    // A CTCP request in a PRIVMSG to us, with its whole source ("nick!user@host", maybe empty
    // or a server's name) and the server's NICKLEN (0 while unknown): what the inbound
    // pairing goes by.
    void ctcpRequestFrom(const QString &source, const ctcp::Request &request, int nickLen);
    // Another user quit or changed nick (their unpaired key goes or moves).
    void userQuit(const QString &nick);
    void userRenamed(const QString &from, const QString &to);
    // The watched nick has left IRC (quit, lost its connection or changed nick).
    void watchedNickLeft(const QString &nick);
    // A queued unit has gone whole to the server (a slot may hand over the next).
    void unitSent();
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
    void setState(State state);

    void connectNow();
    void onConnected();
    void onReadyRead();
    void onSocketGone(const QString &reason);
    void scheduleReconnect();
    void dropConnection(const QString &reason);
    // The goodbye itself: QUIT past the pacing, then close.
    void sendQuit(const QString &message);
    void onIdle();

    // net::LineWire, for the pump.
    bool isOpen() const override;
    bool unitsMayGo() const override { return isRegistered(); }
    void writeLine(const QByteArray &line) override;
    bool flushLines() override;
    void drained() override;

    // Each line of the server goes to the handler its command names (kHandlers).
    void handleLine(const QByteArray &raw);
    void onPing(const irc::Message &m);
    void onError(const irc::Message &m);
    void onCap(const irc::Message &m);
    void onAuthenticate(const irc::Message &m);
    void onWelcome(const irc::Message &m);
    void onMyInfo(const irc::Message &m);
    void onIsupport(const irc::Message &m);
    void onEndOfMotd(const irc::Message &m);
    void onCapUnknown(const irc::Message &m);
    void onIson(const irc::Message &m);
    void onMonitorOnline(const irc::Message &m);
    void onMonitorOffline(const irc::Message &m);
    void onMonitorFull(const irc::Message &m);
    void onNickRefused(const irc::Message &m);
    void onNick(const irc::Message &m);
    void onQuit(const irc::Message &m);
    void onSaslSuccess(const irc::Message &m);
    void onSaslAlready(const irc::Message &m);
    void onSaslError(const irc::Message &m);
    void onPrivmsg(const irc::Message &m);
    using Handler = void (IrcClient::*)(const irc::Message &);
    static Handler handlerFor(const QString &command);

    void trace(const char *direction, const QByteArray &line) const;
    // What 004 and 005 have said of the server so far decides its pacing.
    void choosePacing();
    // At the end of the MOTD: the pacing chosen, when it is news; and a bouncer met again in
    // the middle of a session.
    void sayWhatTheServerIs();

    IrcSettings m_settings;
    State m_state = State::Idle;
    QTcpSocket *m_socket = nullptr;
    // Of the current connection: a new one starts them afresh.
    irc::LineReader m_reader;
    net::ServerFacts m_facts;
    bool m_pingSent = false; // our idle PING, waiting for any line back

    net::OutboundPump m_pump;
    net::MonitorList m_monitor;
    net::Registration m_registration;
    net::NickKeeper m_nick;
    net::PartnerWatch m_watch;

    QTimer *m_reconnectTimer;
    QTimer *m_registerTimer;
    QTimer *m_idleTimer;
    QTimer *m_quitTimer;
    // While quit() waits for the queue to drain: the QUIT message, and the bound.
    std::optional<QString> m_drainingQuit;
    QTimer *m_drainTimer;
    qint64 m_backoffMs;
    bool m_reconnectAtOnce = false;
    bool m_welcomedHere = false;     // this connection's MOTD has ended
    bool m_registeredBefore = false; // an earlier connection of this run got that far
    QString m_pacingSaid;            // the pacing stderr last named
};
