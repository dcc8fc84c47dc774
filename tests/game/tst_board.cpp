// The board and its lines without a window: the cell order, the 27 flags, the eight lines for
// both players, the draw before the lines, the score line and the counters, and every
// position of a real game checked from both sides.
#include "game/board.h"
#include "support/test_main.h"

#include <QSet>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace game;

// Makes both types usable as QVariant-based test data, so that lines_data() can have them as
// columns and lines() can fetch them. The macro specialises a Qt template and so has to stand at
// global scope, outside namespace game and the anonymous namespace.
Q_DECLARE_METATYPE(game::Outcome)
Q_DECLARE_METATYPE(game::BoardState)

namespace {

// Builds a position from the cells each side holds, own cells first. It goes through placeOwn and
// placePeer, so CellTaken is filled along with each player's flags. Turn order and counts are not
// checked, which lets lines_data() ask for positions that no real game reaches.
BoardState boardOf(std::initializer_list<int> own, std::initializer_list<int> peer)
{
    BoardState board;
    for (int cell : own)
        placeOwn(board, cell);
    for (int cell : peer)
        placePeer(board, cell);
    return board;
}

// The other side's view of the same board.
BoardState mirrored(const BoardState &board)
{
    // The taken flags are common to both players; the other two blocks swap places. This is
    // aggregate initialisation in the order CellTaken, OwnCells, PeerCells, so a change of the
    // member order in BoardState would have to be followed here. Mirroring twice gives the first
    // board again.
    return {board.CellTaken, board.PeerCells, board.OwnCells};
}

} // namespace

// The slots share no fixture: each builds its own boards from values, so they can run alone and in
// any order. A slot with a "_data" partner runs once for each row of that partner.
class TestBoard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cellNamesInCellOrder()
    {
        const QStringList names = {u"TSL"_s, u"TSC"_s, u"TSR"_s, u"MSL"_s, u"MSC"_s,
                                   u"MSR"_s, u"BSL"_s, u"BSC"_s, u"BSR"_s};
        for (int cell = 0; cell < kCellCount; ++cell) {
            QCOMPARE(cellName(cell), names[cell]);
            // The way back from the name must give the same index, so the two functions cannot
            // drift apart in order.
            QCOMPARE(cellIndex(names[cell]), std::optional<int>(cell));
        }
        // One past the last cell and one before the first: both must give an empty name. QCOMPARE
        // does not tell a null QString from an empty one, so either passes.
        QCOMPARE(cellName(9), QString());
        QCOMPARE(cellName(-1), QString());
    }

    void cellDataIsComparedExactly_data()
    {
        // Each row is close to something valid but must not count as a cell: no trimming, no
        // folding of case, no match on a prefix. "START" matters because it travels under the same
        // GAME key as the cell names and means a new game.
        QTest::addColumn<QString>("data");
        QTest::newRow("lower case") << u"tsc"_s;
        QTest::newRow("trailing blank") << u"TSC "_s;
        QTest::newRow("leading blank") << u" TSC"_s;
        QTest::newRow("mixed case") << u"Tsc"_s;
        QTest::newRow("start") << u"START"_s;
        QTest::newRow("empty") << QString();
        QTest::newRow("two cells") << u"TSCTSL"_s;
    }
    void cellDataIsComparedExactly()
    {
        QFETCH(QString, data);
        QCOMPARE(cellIndex(data), std::nullopt);
    }

    void theFlagsLieInTheirOrderAndClearTogether()
    {
        BoardState board = boardOf({TSL, BSR}, {MSC});
        // Three blocks of nine 16-bit flags make 54 bytes, so there is no padding and the whole
        // struct can be read as one array below. OwnCells then starts at index 9 and PeerCells at
        // 18: flags[9 + BSR], with BSR as cell 8, is flags[17], the last own flag.
        static_assert(sizeof(BoardState) == 27 * sizeof(qint16));
        // CellTaken, then OwnCells, then PeerCells, each in cell order.
        const auto *flags = reinterpret_cast<const qint16 *>(&board);
        QCOMPARE(flags[TSL], kSet);
        QCOMPARE(flags[MSC], kSet);
        QCOMPARE(flags[9 + BSR], kSet);
        QCOMPARE(flags[9 + MSC], kClear);
        QCOMPARE(flags[18 + MSC], kSet);
        QCOMPARE(flags[18 + TSL], kClear);
        ClearBoard(board);
        // A default-made BoardState is the empty board, so this comparison covers all 27 flags at
        // once.
        QCOMPARE(board, BoardState{});
    }

    void aReceivedMoveOnATakenCellKeepsTheOwnFlag()
    {
        BoardState board = boardOf({TSC}, {});
        // The cell ends up with all three flags set. Own and peer flags are therefore not
        // exclusive, and code that reads them must not take one as the opposite of the other.
        placePeer(board, TSC);
        QCOMPARE(board.CellTaken[TSC], kSet);
        QCOMPARE(board.OwnCells[TSC], kSet);
        QCOMPARE(board.PeerCells[TSC], kSet);
    }

    void everyLineForBothPlayers_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<bool>("own");
        for (int line = 0; line < int(kLines.size()); ++line) {
            QTest::addRow("%s, this side", kLines[size_t(line)].name) << line << true;
            QTest::addRow("%s, the other player", kLines[size_t(line)].name) << line << false;
        }
    }
    void everyLineForBothPlayers()
    {
        QFETCH(int, line);
        QFETCH(bool, own);
        BoardState board;
        for (int cell : kLines[size_t(line)].cells) {
            // Two of three are no line yet.
            QCOMPARE(findWinOrDraw(board), Outcome::None);
            QCOMPARE(findLossOrDraw(board), Outcome::None);
            own ? placeOwn(board, cell) : placePeer(board, cell);
        }
        // With three cells taken no draw can come in, so the two checks are seen apart: the win
        // check looks at the own cells and the loss check at the peer's. The top row held by this
        // side gives Win and None, held by the peer None and Loss.
        QCOMPARE(findWinOrDraw(board), own ? Outcome::Win : Outcome::None);
        QCOMPARE(findLossOrDraw(board), own ? Outcome::None : Outcome::Loss);
    }

    void lines_data()
    {
        QTest::addColumn<BoardState>("board");
        QTest::addColumn<Outcome>("winOrDraw");
        QTest::addColumn<Outcome>("lossOrDraw");
        QTest::newRow("empty") << BoardState{} << Outcome::None << Outcome::None;
        QTest::newRow("TSL TSC MSL then BSL: the left column wins")
            << boardOf({TSL, TSC, MSL, BSL}, {TSR, MSC, BSC}) << Outcome::Win << Outcome::None;
        QTest::newRow("the same from the other side")
            << boardOf({TSR, MSC, BSC}, {TSL, TSC, MSL, BSL}) << Outcome::None << Outcome::Loss;
        // TSC, taken last, completes the top row and the centre column.
        QTest::newRow("ninth cell completing a line is a draw for the mover")
            << boardOf({TSL, TSR, MSC, BSC, TSC}, {MSL, MSR, BSL, BSR}) << Outcome::Draw
            << Outcome::Draw;
        QTest::newRow("and for the other side")
            << boardOf({MSL, MSR, BSL, BSR}, {TSL, TSR, MSC, BSC, TSC}) << Outcome::Draw
            << Outcome::Draw;
        // Five cells against four and no line on either side: the top row lacks TSR for this side,
        // the centre column lacks TSC for the peer. Both checks report the draw, unlike a win or a
        // loss, which one check alone reports.
        QTest::newRow("full board without a line")
            << boardOf({TSL, TSC, MSR, BSL, BSR}, {TSR, MSL, MSC, BSC}) << Outcome::Draw
            << Outcome::Draw;
        // Alternate play cannot reach this board, since a game ends at its first line. It shows
        // that the win check does not look whether the peer has a line too, and the other way
        // round.
        QTest::newRow("lines of both at once: each check sees its own")
            << boardOf({TSL, TSC, TSR}, {BSL, BSC, BSR}) << Outcome::Win << Outcome::Loss;
    }
    void lines()
    {
        QFETCH(BoardState, board);
        QFETCH(Outcome, winOrDraw);
        QFETCH(Outcome, lossOrDraw);
        QCOMPARE(findWinOrDraw(board), winOrDraw);
        QCOMPARE(findLossOrDraw(board), lossOrDraw);
    }

    void bothSidesAgreeOnEveryReachablePosition()
    {
        // Every position of a game played by alternate moves from the empty board, play ending
        // at a line or a full board. After each move the mover's check and the other side's
        // check on its mirrored board must reach the same verdict.
        QSet<QString> seen;
        int checked = 0;
        // A std::function, because the lambda has to call itself by name. "mover" is the board as
        // the side about to move sees it, so each move is a placeOwn; xToMove only tells which
        // letter that side has when the key is built.
        std::function<void(BoardState &, bool)> play = [&](BoardState &mover, bool xToMove) {
            for (int cell = 0; cell < kCellCount; ++cell) {
                if (mover.CellTaken[size_t(cell)] != kClear)
                    continue;
                // The move is made on a copy, so the caller's board stays as it was for the next
                // cell and nothing has to be taken back.
                BoardState next = mover;
                placeOwn(next, cell);
                const BoardState other = mirrored(next);
                const Outcome win = findWinOrDraw(next);
                const Outcome loss = findLossOrDraw(other);
                const Outcome expected = win == Outcome::Win    ? Outcome::Loss
                                         : win == Outcome::Draw ? Outcome::Draw
                                                                : Outcome::None;
                // QFAIL and QCOMPARE return from this call of the lambda, not from the test. The
                // search goes on in the calls above, but the failure is recorded.
                if (loss != expected)
                    QFAIL("the two sides disagree");
                // Nobody loses on their own move: the mover's loss check finds no line of
                // the other's, only the draw.
                QCOMPARE(findLossOrDraw(next) == Outcome::Draw, win == Outcome::Draw);
                ++checked;
                QString key;
                // The key is written from X's side whoever has moved, so that one position gives
                // one string. X on TSL gives "X........"; when O then takes MSC, X's mark is in
                // that mover's PeerCells and the key is "X...O....".
                for (int c = 0; c < kCellCount; ++c) {
                    const bool x = xToMove ? next.OwnCells[size_t(c)] : next.PeerCells[size_t(c)];
                    const bool o = xToMove ? next.PeerCells[size_t(c)] : next.OwnCells[size_t(c)];
                    key += x ? u'X' : o ? u'O' : u'.';
                }
                seen.insert(key);
                if (win == Outcome::None) {
                    // The other player moves next, on its own view of the board.
                    BoardState theirs = other;
                    play(theirs, !xToMove);
                }
            }
        };
        BoardState empty;
        play(empty, true);
        // 5,478 positions with the empty one: every legal position was reached.
        QCOMPARE(seen.size() + 1, 5478);
        // checked counts moves along every path, seen counts distinct positions. X on TSL, O on
        // MSC, X on BSR ends in the same position as X on BSR, O on MSC, X on TSL, so the first
        // number has to be larger.
        QVERIFY(checked > seen.size());
    }

    void outcomeBoxes_data()
    {
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("firstLine");
        QTest::addColumn<QString>("title");
        QTest::newRow("draw") << Outcome::Draw << u"Draw"_s << u"This Game Was A Draw!!!"_s;
        QTest::newRow("win") << Outcome::Win << u"You Won!!!"_s << u"Score:"_s;
        QTest::newRow("loss") << Outcome::Loss << u"You Lost"_s << u"Score:"_s;
    }
    void outcomeBoxes()
    {
        QFETCH(Outcome, outcome);
        QFETCH(QString, firstLine);
        QFETCH(QString, title);
        QCOMPARE(outcomeBox(outcome).firstLine, firstLine);
        QCOMPARE(outcomeBox(outcome).title, title);
    }

    void scoreLine_data()
    {
        QTest::addColumn<QString>("own");
        QTest::addColumn<int>("ownWins");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<int>("peerWins");
        QTest::addColumn<QString>("line");
        QTest::newRow("0 : 0") << u"alice"_s << 0 << u"bob"_s << 0 << u"alice: 0 bob: 0"_s;
        QTest::newRow("first win") << u"alice"_s << 1 << u"bob"_s << 0 << u"alice: 1 bob: 0"_s;
        // An empty nick drops out and its colon and count stay. On the left the line then starts
        // with ": 0"; on the right a blank stands before the colon, as in "alice: 3 : 0".
        QTest::newRow("own nick empty") << QString() << 0 << u"bob"_s << 2 << u": 0 bob: 2"_s;
        QTest::newRow("peer nick empty") << u"alice"_s << 3 << QString() << 0 << u"alice: 3 : 0"_s;
        QTest::newRow("largest count")
            << u"alice"_s << 32767 << u"bob"_s << 12 << u"alice: 32767 bob: 12"_s;
    }
    void scoreLine()
    {
        QFETCH(QString, own);
        QFETCH(int, ownWins);
        QFETCH(QString, peer);
        QFETCH(int, peerWins);
        QFETCH(QString, line);
        QCOMPARE(ScoreLine(own, qint16(ownWins), peer, qint16(peerWins)), line);
        QCOMPARE(boxText(u"You Won!!!"_s, line), u"You Won!!!\r\n"_s + line);
    }

    void countedWinSaturates_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        // The counters are 16-bit signed numbers with 32767 as their largest value. The count has
        // to stop there, as one more step would not fit the type.
        QTest::newRow("0") << 0 << 1;
        QTest::newRow("32766") << 32766 << 32767;
        QTest::newRow("32767 stays") << 32767 << 32767;
    }
    void countedWinSaturates()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QCOMPARE(int(countedWin(qint16(before))), after);
    }

    void letters()
    {
        // The argument tells whether this side plays "X". The two letters must differ for either
        // value, or both players' marks would look alike.
        QCOMPARE(ownLetter(kSet), u"X"_s);
        QCOMPARE(peerLetter(kSet), u"O"_s);
        QCOMPARE(ownLetter(kClear), u"O"_s);
        QCOMPARE(peerLetter(kClear), u"X"_s);
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc output is included after it, where
// the class is complete.
GRIDWICK_TEST_GUILESS_MAIN(TestBoard)
#include "tst_board.moc"
