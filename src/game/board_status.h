#pragma once

#include "game/board.h"

#include <QObject>
#include <QString>
#include <QTimer>

class SessionState;

namespace game {

class GameEngine;

// What the board is waiting for, as a player asks "whose turn is it?".
enum class BoardPhase
{
    NoSession,  // no session and no request of ours
    Requesting, // our request is out, not answered yet
    NoGame,     // a session, and no game in it yet
    OwnTurn,    // a click (Enter, Space) places this side's letter
    PeerTurn,   // waiting for the other player's move
    Won,        // the last game of the session, until the next starts
    Lost,
    Draw,
    SessionEnded, // the session ended while a game was being played
};

// What the phase is read from.
struct BoardFacts
{
    bool sessionExists = false; // our request is out, or a session is open
    bool sessionOpen = false;
    bool ownTurn = false;                // the engine's turn
    bool gameRunning = false;            // a game has started and not finished
    Outcome lastOutcome = Outcome::None; // of the session's last finished game
    bool sessionEndedDuringGame = false;
    friend bool operator==(const BoardFacts &, const BoardFacts &) = default;
};

BoardPhase boardPhase(const BoardFacts &facts);
// One sentence per phase: the board's accessible name and tooltip. playsX is the engine's
// PlaysX; peerNick may be empty ("the other player").
QString boardSentence(BoardPhase phase, qint16 playsX, const QString &peerNick);

// The board's phase kept current from the engine and the session. The sentence a screen
// reader hears is set once the handler that changed things is through (a zero-time timer
// gathers every change of one handler), so that it never passes through the half-made
// states of a move, a START or an outcome; it is current while an outcome box is open.
class BoardStatus : public QObject
{
    Q_OBJECT
public:
    BoardStatus(const GameEngine &engine, const SessionState &state, QObject *parent = nullptr);

    // Whether our request is out or a session is open (the session menus are up). The window
    // tells: only the lifecycle knows it.
    void setSessionExists(bool exists);

    // As things stand now, whether or not changed() has been emitted for it yet.
    BoardFacts facts() const;
    BoardPhase phase() const { return boardPhase(facts()); }
    QString sentence() const;
    // A click would place a mark: the engine's turn.
    bool ownMove() const;

Q_SIGNALS:
    // The sentence or ownMove() differs from the last time it was emitted.
    void changed(const QString &sentence, bool ownMove);

private:
    void schedule();
    void publish();

    const GameEngine &m_engine;
    const SessionState &m_state;
    QTimer m_publish;
    bool m_sessionExists = false;
    Outcome m_lastOutcome = Outcome::None;
    bool m_endedDuringGame = false;
    // The session ended during the game that is still the engine's: no one plays it now.
    bool m_abandoned = false;
    QString m_published;
    bool m_publishedOwnMove = false;
};

} // namespace game
