#pragma once

#include "bot/brain.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

// The bot's answers waiting to go out, so that no peer can starve the others or push out their
// moves: each peer's answers wait in a line of their own, and the lines are served in turn
// (round-robin), one answer each time. A peer has at most one answer of each key waiting; a
// newer one takes the older one's place where that keeps the game right:
//
//   GAME      only the first move of a new game (after the peer's START) replaces a move
//             still waiting: the peer has restarted, and the older move belongs to a game it
//             no longer plays. Any other move of the bot's is one the peer waits for and is
//             never dropped (the bot takes no move from a peer while its own to that peer
//             waits, so none comes).
//   ACCEPTS, ENDS, MESSAGE
//             the newer replaces the older (the same session started afresh, ended, or the
//             latest chat answer).
//   DENIED    at most one waits per user@host, whichever nick it is for: a client that
//             renames itself to ask again and again gets no more than one.
//
// Chat answers and DENIED are courtesies: at most kMaxCourtesy of them wait, all peers
// together, which is about what the default pacing sends in a minute; past that the oldest
// courtesy goes, with a status line, never a move, an ACCEPTS or an ENDS (those are bounded
// by the sessions: at most three a peer).
namespace bot {

class AnswerQueue
{
public:
    static constexpr qsizetype kMaxCourtesy = 32;

    // userHost: the "user@host" of the peer's source. newGame: out is the bot's first move of
    // a game the peer has just started. Returns a status line for each answer dropped.
    QStringList add(const Outgoing &out, const QString &userHost, bool newGame = false);
    // The next answer in turn: the oldest of the next peer's.
    std::optional<Outgoing> take();

    // A move of the bot's to nick waits here.
    bool moveWaiting(const QString &nick) const;
    bool isEmpty() const { return m_peers.empty(); }
    qsizetype size() const;
    qsizetype courtesies() const { return m_courtesies; }
    // The peers with answers waiting, in the order they are served next.
    QStringList peers() const;

private:
    struct Waiting
    {
        Outgoing out;
        QString userHost;
        quint64 order = 0; // of arrival, over all peers
    };
    struct Peer
    {
        QString nick;
        std::deque<Waiting> answers;
    };

    // Takes off the queue the waiting answers that this one replaces.
    void dropReplaced(const Outgoing &out, const QString &userHost, bool newGame);
    // Drops the oldest courtesy; its status line.
    QString dropOldestCourtesy();
    void removeEmpty();

    std::deque<Peer> m_peers; // the next to be served first
    qsizetype m_courtesies = 0;
    quint64 m_order = 0;
};

} // namespace bot
