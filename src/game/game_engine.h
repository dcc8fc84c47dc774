#pragma once

#include "game/board.h"
#include "state/game_result.h"

#include <QObject>
#include <QString>

#include <array>

class MessageSet;
class ReceiveBuffers;
class SessionState;
class UiSeam;

namespace game {

// The game of one side: the board state, PlaysX, the captions, whether a game is running and
// whose turn it is (the view shows this side's turn as frameBOARD's enabled state), the
// "Game Over" banner, the moves both ways, New Game, the outcome checks and the score. It
// knows no widget: the view connects to its signals, and the window wires its handlers to the
// cells' clicks, the menus, the dispatcher's routes and the command channel. Every box goes
// through the seam, so a test can close it and make messages arrive while it is open.
//
// A game runs from a START sent or received until it is finished. A peer's move counts only
// while one runs, on the peer's turn, into a free cell; anything else is ignored and its
// message kept. New Game always waits for the peer's first move, except when it answers the
// peer's START with no move between: then it takes the crossing's verdict at once (below).
class GameEngine : public QObject
{
    Q_OBJECT
public:
    GameEngine(MessageSet &messages, SessionState &state, ReceiveBuffers &buffers, UiSeam &seam,
               QObject *parent = nullptr);

    const BoardState &board() const { return m_board; }
    // -1: this side plays "X"; 0: "O".
    qint16 PlaysX() const { return m_playsX; }
    QString caption(int cell) const;
    // This side's turn in a running game: a click on a free cell places its letter.
    bool boardEnabled() const { return m_boardEnabled; }
    // A START has been sent or received since the last game finished.
    bool gameRunning() const { return m_gameRunning; }
    // How many games have begun (each New Game and each START received) since start-up.
    quint64 gamesBegun() const { return m_gamesBegun; }
    bool gameOverShown() const { return m_gameOverShown; }
    bool outcomeBoxOpen() const { return m_outcomeBoxOpen; }

    // Click of a cell: the local move. Does nothing while it is not this side's turn. The
    // move's two lines go out before any outcome box opens.
    void cellClicked(int cell);
    // Click of MNU_NEWGAME.
    void NewGame();
    // GAME from PeerNick in buffer n: START, a move that counts, or anything else (ignored,
    // kept in its buffer).
    GameResult HandleGameMessage(int n);
    // After each command line delivered, and in the dispatcher's tail.
    void CheckWinOrDraw();
    void CheckLossOrDraw();
    // Click of MNU_SCORE.
    void ShowScore();

Q_SIGNALS:
    void captionChanged(int cell, const QString &caption);
    void boardEnabledChanged(bool enabled);
    void gameOverShownChanged(bool shown);
    // A game has begun here (New Game chosen, or START received): the board is cleared and the
    // letter and the turn are set.
    void gameStarted();
    // An outcome check has found the end of the game; emitted before its box is shown.
    void gameFinished(game::Outcome outcome);

private:
    enum class Counter
    {
        None,
        Own,
        Peer
    };
    void finishIf(Outcome outcome);
    void FinishGame(const QString &firstLine, const QString &title, Counter counter);
    void ClearBoard();
    // A new game on a cleared board, with the banner hidden: this side plays "X" and moves
    // first, or plays "O" and waits.
    void beginGame(bool ownTurn);
    // Whether the nicks resolve a crossing here (both known and different), and then whether
    // this side, byte by byte the lower nick, moves first.
    bool crossingResolvable() const;
    bool lowerNick() const;
    QString scoreLine() const;
    void setCaption(int cell, const QString &caption);
    void setBoardEnabled(bool enabled);
    void setGameOverShown(bool shown);

    MessageSet &m_messages;
    SessionState &m_state;
    ReceiveBuffers &m_buffers;
    UiSeam &m_seam;

    BoardState m_board;
    qint16 m_playsX = kClear;
    std::array<QString, kCellCount> m_captions;
    bool m_boardEnabled = false;
    bool m_gameOverShown = true;
    bool m_outcomeBoxOpen = false;
    bool m_gameRunning = false;
    // Counts the games begun: a game finished while its box is open is not cleared away when
    // the box closes if another has begun meanwhile.
    quint64 m_gamesBegun = 0;
    // While a move's two lines go out the outcome check waits for the second: set when a
    // line was delivered meanwhile.
    bool m_moveGoingOut = false;
    bool m_checkAfterMove = false;
    // Set by New Game, cleared by any move, any START received and a change of partner or
    // session: while set, a START from the peer has crossed ours.
    bool m_ownStartSent = false;
    // Set by a START received, cleared by the same: while set, New Game answers that START.
    bool m_peerStartReceived = false;
};

} // namespace game
