#pragma once

#include "bot/strategy.h"
#include "game/board.h"
#include "link/message_words.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

// The bot as a pure state machine: complete messages in (a peer's nick, key and data, as the
// inbound pairing makes them), the messages to send out. No socket, no timer: the clock is
// injected, and the network side calls sweep() now and then for the idle sessions.
//
// It only ever answers: a REQUESTS whose data is its sender opens a session (ACCEPTS, or
// DENIED once maxSessions are open, or once maxSessionsPerHost are open for the sender's
// user@host, so that one client renaming itself cannot take them all); everything else
// counts only from a peer with a session,
// and anything it cannot use (a move out of turn, into a taken cell, not a cell name, into a
// finished game) changes nothing and gets no answer. Memory: at most maxSessions sessions of a
// fixed size each, and nothing is kept for a nick without one.
namespace bot {

struct Outgoing
{
    QString nick;
    words::Key key;
    QString data;
    // Not needed for a game to go on (a chat answer, a refusal): the network side may leave
    // it out while its queue is full, so that a flood cannot push out other peers' moves.
    bool courtesy = false;

    friend bool operator==(const Outgoing &, const Outgoing &) = default;
};

struct Session
{
    game::BoardState board;
    bool playing = false; // a game has started and not finished
    qint16 botWins = 0;
    qint16 peerWins = 0;
    int botMoves = 0; // in this session, for Good's random moves
    qint64 lastHeardMs = 0;
    QString userHost; // of the source that asked for it
};

class Brain
{
public:
    using Clock = std::function<qint64()>;

    struct Config
    {
        Level level = Level::Good;
        qsizetype maxSessions = 50;
        qint64 idleMs = 30 * 60 * 1000;
        quint32 seed = 0;
        // Sessions at once for one user@host: a player and a second game of theirs, not a
        // client that renames itself to take every session.
        qsizetype maxSessionsPerHost = 2;
    };

    Brain(Config config, Clock clock);

    // The nick the bot goes by now: the data of its ACCEPTS, DENIED and ENDS.
    void setOwnNick(const QString &nick) { m_ownNick = nick; }
    QString ownNick() const { return m_ownNick; }

    // userHost: "user@host" of the message's source (empty: unknown, and then no bound per
    // host applies).
    QList<Outgoing> receive(const QString &nick, const QString &key, const QString &data,
                            const QString &userHost = {});
    // ENDS to every peer silent for idleMs or longer; their sessions go.
    QList<Outgoing> sweep();

    qsizetype sessionCount() const { return m_sessions.size(); }
    qsizetype maxSessions() const { return m_config.maxSessions; }
    const Session *session(const QString &nick) const;
    const Config &config() const { return m_config; }

    // What a chat line gets back, for the tests and the help text alike.
    QString helpText(const QString &peer) const;
    QString scoreText(const QString &peer, const Session &s) const;

private:
    QList<Outgoing> requests(const QString &nick, const QString &data, const QString &userHost);
    QList<Outgoing> game(const QString &nick, Session &s, const QString &data);
    QList<Outgoing> chat(const QString &nick, const Session &s, const QString &text) const;
    // The bot's move on s, and what it finishes; nothing when no cell is free.
    QList<Outgoing> botMove(const QString &nick, Session &s);

    Config m_config;
    Clock m_clock;
    Strategy m_strategy;
    QString m_ownNick;
    QHash<QString, Session> m_sessions;
};

} // namespace bot
