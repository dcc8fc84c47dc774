#pragma once

#include "game/board.h"

#include <QList>
#include <QRandomGenerator>

#include <array>
#include <optional>

// How the bot picks its cell. The board is always seen from the bot's side: OwnCells are the
// bot's, PeerCells the peer's. Outcomes are judged with the game's own findWinOrDraw and
// findLossOrDraw, so a line completed on the ninth cell is a draw here too, as in the game.
namespace bot {

enum class Level
{
    Perfect, // never loses: the best move by a full minimax
    Good,    // perfect, but every fifth move of a session a random one that does not lose
    Easy     // a random free cell, a winning one when there is one
};
std::optional<Level> levelFromName(const QString &name);
QString levelName(Level level);

// The value of a position for the bot under best play from both sides: 1 a win, 0 a draw,
// -1 a loss. botToMove says whose move it is. Memoised over all 3^9 boards x 2 movers, so
// the whole tree is searched at most once per process.
int minimaxValue(const game::BoardState &board, bool botToMove);

// The value for the bot of it taking cell now (the cell must be free).
int moveValue(const game::BoardState &board, int cell);

class Strategy
{
public:
    explicit Strategy(Level level, quint32 seed);

    Level level() const { return m_level; }
    // The bot's cell on this board, its own move number in the session (from 1) deciding
    // Good's random moves. None only when no cell is free.
    std::optional<int> choose(const game::BoardState &board, int moveNumber);

    static constexpr int kGoodRandomEvery = 5;

private:
    std::optional<int> best(const game::BoardState &board);
    // One of cells at random; nothing when there is none.
    std::optional<int> anyOf(const QList<int> &cells);
    // The bot's mark in cell ends the game with its win.
    static bool winsAtOnce(const game::BoardState &board, int cell);
    std::optional<int> randomNonLosing(const game::BoardState &board);
    std::optional<int> easy(const game::BoardState &board);

    Level m_level;
    QRandomGenerator m_random;
};

} // namespace bot
