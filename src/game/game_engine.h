#pragma once

#include "game/board.h"
#include "session/state/game_result.h"

#include <QObject>
#include <QString>

#include <array>

class MessageSet;
class ReceiveBuffers;
class SessionState;
class UiSeam;

namespace game {

// The game of one side: the board state, PlaysX, the captions, whose turn it is (frameBOARD's
// enabled state) and the "Game Over" banner, the moves both ways, New Game, the outcome checks
// and the score. It knows no widget: the view connects to its signals, and the window wires
// its handlers to the cells' clicks, the menus, the dispatcher's routes and the command
// channel. Every box goes through the seam, so a test can close it and make messages arrive
// while it is open.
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
    bool boardEnabled() const { return m_boardEnabled; }
    bool gameOverShown() const { return m_gameOverShown; }
    bool outcomeBoxOpen() const { return m_outcomeBoxOpen; }

    // Click of a cell: the local move. Does nothing while the board is disabled.
    void cellClicked(int cell);
    // Click of MNU_NEWGAME.
    void NewGame();
    // GAME from PeerNick in buffer n: START, a cell, or anything else (ignored).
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
    // The START just received answers one of ours with no move between: resolved by nicks.
    bool startCrossesOurs() const;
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
    // Set by New Game, cleared by any move, any START received and a change of partner or
    // session: while set, a START from the peer has crossed ours.
    bool m_ownStartSent = false;
    int m_crossingsResolved = 0;
    // Peer moves applied so far: tells New Game that one came in during its lines.
    int m_peerMovesApplied = 0;
};

} // namespace game
