#pragma once

#include "companion/net/server_facts.h"

#include <QObject>
#include <QString>

class QTimer;
namespace irc {
struct Message;
}

namespace net {

class MonitorList;
class OutboundPump;

// Our nick on one network: the one we ask for, the alternates while it is taken (NICK_,
// NICK__ ... cut to the server's NICKLEN), the one the server names as ours, and winning our
// own back: told by MONITOR (731) where the server has it, else tried every retry interval;
// the try itself goes last of all our lines (OutboundPump::requestRegain).
class NickKeeper : public QObject
{
    Q_OBJECT
public:
    NickKeeper(QString wanted, qint64 retryMs, const ServerFacts &facts, MonitorList &monitor,
               OutboundPump &pump, QObject *parent = nullptr);

    // A new connection: the server knows us by no nick yet.
    void reset();
    // The connection has gone: no more tries on it.
    void lost();

    // The nick we go by now; before the first registration the one we ask for.
    QString nick() const { return m_nick.isEmpty() ? m_wanted : m_nick; }
    QString wanted() const { return m_wanted; }
    // nick is the one we go by on this connection.
    bool isOwn(const QString &nick) const;
    // The largest NICKLEN seen on this network (0 while none): it sizes what we queue and
    // the alternates until the next server says its own.
    int networkNickLen() const { return m_networkNickLen; }
    void noteNickLen(int nickLen);

    // 001: the first parameter names our nick; where it is none we could be addressed by,
    // we go by the one the server accepted from us. Returns the nick we go by.
    QString welcomed(const QString &given);
    // The end of the MOTD: where the server has MONITOR, it tells us when our nick frees.
    void endOfMotd();
    // 432/433/436 for the nick we tried.
    void refused(const irc::Message &m);
    // A NICK from `from`: true when it was ours (and we now go by `to`, or keep ours when
    // `to` is no valid nick).
    bool renamed(const QString &from, const QString &to);
    // Someone else's nick went (quit, renamed, offline by MONITOR): ours, maybe.
    void otherGone(const QString &nick);
    // The server's MONITOR list had no room for nick (734).
    void monitorRefused(const QString &nick);

    QString alternateNick(int attempt) const;
    // A nick the server names as ours: one the game and the peers can use, and within this
    // server's NICKLEN once known.
    bool isValidOwnNick(const QString &nick) const;

    static constexpr int kMaxNickAttempts = 30;

Q_SIGNALS:
    // Our nick changed while registered (won back, or changed by the server).
    void changed(const QString &nick);
    // Every alternate was refused: the connection is no use.
    void noFreeNick();

private:
    void tryOwnNick();
    void stopRegain();

    QString m_wanted;
    const ServerFacts &m_facts;
    MonitorList &m_monitor;
    OutboundPump &m_pump;
    QTimer *m_regainTimer;
    QString m_nick; // as the server knows us on this connection, once registered
    int m_attempt = 0;
    int m_networkNickLen = 0;
};

} // namespace net
