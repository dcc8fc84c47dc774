/*
 * Keeps the rules of the board as free functions over flags passed in, with no state held between
 * calls. A move sets one flag in CellTaken and one in its player's array; the outcome checks then
 * read CellTaken for a full board and one player's array for a line. The engine turns the outcome
 * into a box's text and clears the flags once that box is closed.
 */
#include "game/board.h"

#include <limits>

namespace game {

namespace {

// Indexed by Cell, so the order must follow that enum; cellName and cellIndex both read it and
// stay each other's inverse.
constexpr const char *kCellNames[kCellCount] = {"TSL", "TSC", "TSR", "MSL", "MSC",
                                                "MSR", "BSL", "BSC", "BSR"};

} // namespace

QString cellName(int cell)
{
    if (cell < 0 || cell >= kCellCount)
        return QString();
    return QLatin1String(kCellNames[cell]);
}

std::optional<int> cellIndex(const QString &data)
{
    for (int cell = 0; cell < kCellCount; ++cell) {
        if (data == QLatin1String(kCellNames[cell]))
            return cell;
    }
    return std::nullopt;
}

void ClearBoard(BoardState &board)
{
    board.CellTaken.fill(kClear);
    board.OwnCells.fill(kClear);
    board.PeerCells.fill(kClear);
}

void placeOwn(BoardState &board, int cell)
{
    // The index is not checked here: cell must be 0 to 8, which cellClicked and cellIndex ensure
    // for the engine's calls.
    board.CellTaken[size_t(cell)] = kSet;
    board.OwnCells[size_t(cell)] = kSet;
}

void placePeer(BoardState &board, int cell)
{
    board.CellTaken[size_t(cell)] = kSet;
    board.PeerCells[size_t(cell)] = kSet;
}

bool allTaken(const BoardState &board)
{
    for (qint16 flag : board.CellTaken) {
        if (flag == kClear)
            return false;
    }
    return true;
}

bool holdsLine(const Flags &cells)
{
    for (const Line &line : kLines) {
        bool all = true;
        for (int cell : line.cells)
            all = all && cells[size_t(cell)] != kClear;
        if (all)
            return true;
    }
    return false;
}

Outcome findWinOrDraw(const BoardState &board)
{
    if (allTaken(board))
        return Outcome::Draw;
    // A line held by the peer gives None here; findLossOrDraw is the one that reports it.
    return holdsLine(board.OwnCells) ? Outcome::Win : Outcome::None;
}

Outcome findLossOrDraw(const BoardState &board)
{
    if (allTaken(board))
        return Outcome::Draw;
    return holdsLine(board.PeerCells) ? Outcome::Loss : Outcome::None;
}

BoxText outcomeBox(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Draw:
        return {QStringLiteral("Draw"), QStringLiteral("This Game Was A Draw!!!")};
    case Outcome::Win:
        return {QStringLiteral("You Won!!!"), kScoreTitle};
    case Outcome::Loss:
        return {QStringLiteral("You Lost"), kScoreTitle};
    case Outcome::None:
        break;
    }
    return {};
}

QString ScoreLine(const QString &ownNick, qint16 ownWins, const QString &peerNick, qint16 peerWins)
{
    return ownNick + QStringLiteral(": ") + QString::number(ownWins) + QStringLiteral(" ") +
           peerNick + QStringLiteral(": ") + QString::number(peerWins);
}

QString boxText(const QString &firstLine, const QString &scoreLine)
{
    return firstLine + QStringLiteral("\r\n") + scoreLine;
}

qint16 countedWin(qint16 wins)
{
    // Tested before adding: the sum is an int, and narrowing 32768 to qint16 would give -32768. A
    // count of 32766 still rises to 32767.
    if (wins == std::numeric_limits<qint16>::max())
        return wins;
    return qint16(wins + 1);
}

QString ownLetter(qint16 playsX)
{
    return playsX != kClear ? QStringLiteral("X") : QStringLiteral("O");
}

QString peerLetter(qint16 playsX)
{
    return playsX != kClear ? QStringLiteral("O") : QStringLiteral("X");
}

} // namespace game
