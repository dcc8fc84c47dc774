#include "bot/strategy.h"

#include <QList>

namespace bot {

using game::BoardState;
using game::kCellCount;
using game::Outcome;

std::optional<Level> levelFromName(const QString &name)
{
    if (name == QLatin1String("perfect"))
        return Level::Perfect;
    if (name == QLatin1String("good"))
        return Level::Good;
    if (name == QLatin1String("easy"))
        return Level::Easy;
    return std::nullopt;
}

QString levelName(Level level)
{
    switch (level) {
    case Level::Perfect:
        return QStringLiteral("perfect");
    case Level::Good:
        return QStringLiteral("good");
    case Level::Easy:
        return QStringLiteral("easy");
    }
    return {};
}

namespace {

// 0 free, 1 the bot's, 2 the peer's; a cell both flags claim (the game applies a received
// move as it comes) counts as the peer's, as PeerCells decides its lines.
int code(const BoardState &board)
{
    int c = 0;
    for (int cell = kCellCount - 1; cell >= 0; --cell) {
        const size_t i = size_t(cell);
        const int v = board.PeerCells[i] != game::kClear  ? 2
                      : board.OwnCells[i] != game::kClear ? 1
                                                          : 0;
        c = c * 3 + v;
    }
    return c;
}

constexpr int kBoards = 19683; // 3^9
constexpr qint8 kUnknown = 2;

std::array<qint8, size_t(kBoards) * 2> &memo()
{
    static std::array<qint8, size_t(kBoards) * 2> table = [] {
        std::array<qint8, size_t(kBoards) * 2> t{};
        t.fill(kUnknown);
        return t;
    }();
    return table;
}

int valueOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Win:
        return 1;
    case Outcome::Loss:
        return -1;
    default:
        return 0;
    }
}

// The value after the mover has taken cell: the outcome the game would find, or the rest of
// the game under best play.
int afterMove(const BoardState &board, int cell, bool botMoves)
{
    BoardState next = board;
    if (botMoves)
        game::placeOwn(next, cell);
    else
        game::placePeer(next, cell);
    const Outcome outcome = botMoves ? game::findWinOrDraw(next) : game::findLossOrDraw(next);
    if (outcome != Outcome::None)
        return valueOf(outcome);
    return minimaxValue(next, !botMoves);
}

bool isFree(const BoardState &board, int cell)
{
    return board.CellTaken[size_t(cell)] == game::kClear;
}

} // namespace

int minimaxValue(const BoardState &board, bool botToMove)
{
    qint8 &slot = memo()[size_t(code(board)) * 2 + (botToMove ? 1 : 0)];
    if (slot != kUnknown)
        return slot;
    int best = botToMove ? -2 : 2;
    for (int cell = 0; cell < kCellCount; ++cell) {
        if (!isFree(board, cell))
            continue;
        const int v = afterMove(board, cell, botToMove);
        best = botToMove ? std::max(best, v) : std::min(best, v);
    }
    if (best == 2 || best == -2)
        best = 0; // no free cell: the board is full, a draw
    slot = qint8(best);
    return best;
}

int moveValue(const BoardState &board, int cell)
{
    return afterMove(board, cell, true);
}

Strategy::Strategy(Level level, quint32 seed) : m_level(level), m_random(seed) {}

std::optional<int> Strategy::choose(const BoardState &board, int moveNumber)
{
    switch (m_level) {
    case Level::Perfect:
        return best(board);
    case Level::Good:
        if (moveNumber > 0 && moveNumber % kGoodRandomEvery == 0)
            return randomNonLosing(board);
        return best(board);
    case Level::Easy:
        return easy(board);
    }
    return std::nullopt;
}

std::optional<int> Strategy::anyOf(const QList<int> &cells)
{
    if (cells.isEmpty())
        return std::nullopt;
    return cells[qsizetype(m_random.bounded(quint32(cells.size())))];
}

bool Strategy::winsAtOnce(const BoardState &board, int cell)
{
    BoardState next = board;
    game::placeOwn(next, cell);
    return game::findWinOrDraw(next) == Outcome::Win;
}

std::optional<int> Strategy::best(const BoardState &board)
{
    // Among the best cells a win at once comes first (no dawdling), then any at random, so
    // that games against it differ.
    QList<int> bestCells;
    int bestValue = -2;
    for (int cell = 0; cell < kCellCount; ++cell) {
        if (!isFree(board, cell))
            continue;
        if (winsAtOnce(board, cell))
            return cell;
        const int v = moveValue(board, cell);
        if (v > bestValue) {
            bestValue = v;
            bestCells.clear();
        }
        if (v == bestValue)
            bestCells.append(cell);
    }
    return anyOf(bestCells);
}

std::optional<int> Strategy::randomNonLosing(const BoardState &board)
{
    // Non-losing: no worse than a draw under best play; when every move loses, the best.
    QList<int> cells;
    for (int cell = 0; cell < kCellCount; ++cell) {
        if (isFree(board, cell) && moveValue(board, cell) >= 0)
            cells.append(cell);
    }
    if (cells.isEmpty())
        return best(board);
    return anyOf(cells);
}

std::optional<int> Strategy::easy(const BoardState &board)
{
    QList<int> cells;
    for (int cell = 0; cell < kCellCount; ++cell) {
        if (!isFree(board, cell))
            continue;
        if (winsAtOnce(board, cell))
            return cell;
        cells.append(cell);
    }
    return anyOf(cells);
}

} // namespace bot
