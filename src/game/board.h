#pragma once

#include <QString>

#include <array>
#include <optional>

// The board and its lines as values: no window, no link. The engine (game_engine.h) keeps one
// BoardState and asks these functions what it holds.
namespace game {

// The nine cells, row by row: every flag array and every scan uses this order.
enum Cell : int
{
    TSL,
    TSC,
    TSR,
    MSL,
    MSC,
    MSR,
    BSL,
    BSC,
    BSR
};
inline constexpr int kCellCount = 9;

// "TSL" .. "BSR": the cells' names, also the move data on the wire.
QString cellName(int cell);
// The cell a move's data names, compared exactly (letter case, blanks); none for anything else.
std::optional<int> cellIndex(const QString &data);

// Flags hold -1 when set, 0 when clear.
inline constexpr qint16 kSet = -1;
inline constexpr qint16 kClear = 0;
using Flags = std::array<qint16, kCellCount>;

// The 27 flags, in their order. CellTaken is OwnCells or PeerCells for every cell; which letter
// a cell shows is the caption's business, not the flags'.
struct BoardState
{
    Flags CellTaken{};
    Flags OwnCells{};
    Flags PeerCells{};
    friend bool operator==(const BoardState &, const BoardState &) = default;
};

// All 27 flags to 0. Captions, PlaysX, the turn and the banner are not the board's.
void ClearBoard(BoardState &board);
// This side's mark, and the other player's, on a free cell (the engine never places on a
// taken one; if asked to, placePeer sets PeerCells and leaves an OwnCells flag that was set).
void placeOwn(BoardState &board, int cell);
void placePeer(BoardState &board, int cell);

// The eight lines, in the order they are tested.
struct Line
{
    const char *name;
    std::array<int, 3> cells;
};
inline constexpr std::array<Line, 8> kLines = {{
    {"top row", {TSL, TSC, TSR}},
    {"diagonal from top left", {TSL, MSC, BSR}},
    {"left column", {TSL, MSL, BSL}},
    {"diagonal from top right", {TSR, MSC, BSL}},
    {"right column", {TSR, MSR, BSR}},
    {"bottom row", {BSR, BSC, BSL}},
    {"centre column", {TSC, MSC, BSC}},
    {"middle row", {MSL, MSC, MSR}},
}};

bool allTaken(const BoardState &board);
// Whether the flags are set on all three cells of any line.
bool holdsLine(const Flags &cells);

enum class Outcome
{
    None,
    Draw,
    Win,
    Loss
};
// What CheckWinOrDraw and CheckLossOrDraw find: the full board first, so a last free cell that
// also completes a line is a draw.
Outcome findWinOrDraw(const BoardState &board);
Outcome findLossOrDraw(const BoardState &board);

// The first line and the title of an outcome's box (Outcome::None has none).
struct BoxText
{
    QString firstLine;
    QString title;
};
BoxText outcomeBox(Outcome outcome);

// OwnNick + ": " + OwnWins + " " + PeerNick + ": " + PeerWins, plain decimal.
QString ScoreLine(const QString &ownNick, qint16 ownWins, const QString &peerNick, qint16 peerWins);
// A box's text: first line, CR LF, ScoreLine.
QString boxText(const QString &firstLine, const QString &scoreLine);
inline const QString kScoreTitle = QStringLiteral("Score:");
inline const QString kScoreBoard = QStringLiteral("Score Board");
inline const QString kCheater = QStringLiteral("Cheater");

// One more win. The counters are 16 bits: at 32767 a win leaves the count where it is rather
// than wrapping it to a negative score.
qint16 countedWin(qint16 wins);

// The letters: PlaysX -1 plays "X" and the other player "O"; 0 the other way round.
QString ownLetter(qint16 playsX);
QString peerLetter(qint16 playsX);

} // namespace game
