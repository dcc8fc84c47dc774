// Two real games playing over IRC: each in a process of its own beside its own gridwick-irc,
// over a real ngircd on loopback, driven through the games' control channel. Whole games to a
// win, a loss and a draw, New Game from each side; after every move both boards, both boxes
// and both scores are compared, and the last move's boxes open one after the other.

#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QtTest>

using testsupport::DrivenGame;
using testsupport::kCells;
using testsupport::SessionView;
using testsupport::TwoPlayers;
using testsupport::waitFor;
using testsupport::WindowInfo;

namespace {

// One board as the player sees it: the nine captions ("." for an empty cell), whether the board
// takes clicks, whether the banner is shown.
QString board(DrivenGame &game)
{
    const std::optional<QString> banner = game.ask(QStringLiteral("visible frameGOVER"));
    return testsupport::boardView(game) +
           (banner == QStringLiteral("1") ? QStringLiteral(" over") : QString());
}

// The one box a side shows, as "title|text"; "" when none.
QString box(DrivenGame &game)
{
    const QList<WindowInfo> shown = game.messageBoxes();
    if (shown.isEmpty())
        return QString();
    QStringList out;
    for (const WindowInfo &w : shown)
        out << w.title + QLatin1Char('|') + w.text;
    return out.join(QLatin1Char(';'));
}

SessionView score(const QString &peer, const QString &own, int ownWins, int peerWins)
{
    return {true, peer, own, ownWins, peerWins};
}

// The board with `marks` ("X" or "O" per cell, "." empty) and the turn on one side.
QString expected(const QString &marks, bool turn, bool over = false)
{
    return marks + (turn ? QStringLiteral(" turn") : QStringLiteral(" wait")) +
           (over ? QStringLiteral(" over") : QString());
}

} // namespace

class TstTwoGamesPlay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void gamesToEachOutcome();

private:
    // mover clicks cell; returns once both boards show marks with the turn passed on.
    void move(DrivenGame &mover, DrivenGame &other, int cell, const QString &marks);
    // mover's last move, ending the game: the whole move goes out before the mover's box
    // opens, so the other side's box opens over the finished board while the mover's is open.
    void lastMove(DrivenGame &mover, DrivenGame &other, int cell, const QString &marksBefore,
                  const QString &moverBox, const QString &otherBox);
};

void TstTwoGamesPlay::initTestCase()
{
    if (const QString why = TwoPlayers::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstTwoGamesPlay::move(DrivenGame &mover, DrivenGame &other, int cell, const QString &marks)
{
    QString error;
    QVERIFY2(mover.click(kCells[cell], &error), qPrintable(error));
    QVERIFY2(waitFor([&] { return board(other) == expected(marks, true); }),
             qPrintable(board(other)));
    QCOMPARE(board(mover), expected(marks, false));
    QCOMPARE(box(mover), QString());
    QCOMPARE(box(other), QString());
}

void TstTwoGamesPlay::lastMove(DrivenGame &mover, DrivenGame &other, int cell,
                               const QString &marksBefore, const QString &moverBox,
                               const QString &otherBox)
{
    QString error;
    QString marksAfter = marksBefore;
    QVERIFY2(mover.click(kCells[cell], &error), qPrintable(error));
    QVERIFY2(waitFor([&] { return !box(mover).isEmpty(); }), qPrintable(board(mover)));
    QCOMPARE(box(mover), moverBox);
    // The finished board is still shown under the banner, and no longer takes clicks.
    const QString moverBoard = board(mover);
    QVERIFY2(moverBoard.endsWith(QStringLiteral(" wait over")), qPrintable(moverBoard));
    marksAfter[cell] = moverBoard.at(cell);
    QCOMPARE(moverBoard, expected(marksAfter, false, true));
    // The cell line went out before the box: the other side's box shows over the finished
    // board while the mover's is still open.
    QVERIFY2(waitFor([&] { return !box(other).isEmpty(); }), qPrintable(board(other)));
    QCOMPARE(box(other), otherBox);
    QCOMPARE(board(other), expected(marksAfter, false, true));
    QCOMPARE(box(mover), moverBox);
    QVERIFY2(mover.dismiss(moverBox.section(QLatin1Char('|'), 0, 0), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return box(mover).isEmpty(); }));
    // The mover's board is cleared; the other's still shows the game under its box.
    QCOMPARE(board(mover), expected(QStringLiteral("........."), false, true));
    QCOMPARE(board(other), expected(marksAfter, false, true));
    QVERIFY2(other.dismiss(otherBox.section(QLatin1Char('|'), 0, 0), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return box(other).isEmpty(); }));
    QCOMPARE(board(other), expected(QStringLiteral("........."), false, true));
}

void TstTwoGamesPlay::gamesToEachOutcome()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    QVERIFY2(p.openSession(&error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString a = QStringLiteral("alice");
    const QString b = QStringLiteral("bob");
    const QString empty = QStringLiteral(".........");
    QCOMPARE(board(alice), expected(empty, false, true));
    QCOMPARE(board(bob), expected(empty, false, true));

    struct Game
    {
        bool aliceStarts;
        QList<int> cells;  // alternately the START receiver's and the starter's
        QStringList marks; // both boards after each move but the last
        QString winnerBox; // the last mover's box
        QString otherBox;
        SessionView aliceScore;
        SessionView bobScore;
    };
    const QList<Game> games = {
        // alice chooses New Game; bob, as "X", wins by the top row.
        {true,
         {0, 4, 1, 7, 2},
         {QStringLiteral("X........"), QStringLiteral("X...O...."), QStringLiteral("XX..O...."),
          QStringLiteral("XX..O..O.")},
         QStringLiteral("Score:|You Won!!!\r\nbob: 1 alice: 0"),
         QStringLiteral("Score:|You Lost\r\nalice: 0 bob: 1"),
         score(b, a, 0, 1),
         score(a, b, 1, 0)},
        // bob chooses New Game; alice, as "X", wins by the diagonal.
        {false,
         {0, 3, 4, 5, 8},
         {QStringLiteral("X........"), QStringLiteral("X..O....."), QStringLiteral("X..OX...."),
          QStringLiteral("X..OXO...")},
         QStringLiteral("Score:|You Won!!!\r\nalice: 1 bob: 1"),
         QStringLiteral("Score:|You Lost\r\nbob: 1 alice: 1"),
         score(b, a, 1, 1),
         score(a, b, 1, 1)},
        // alice again; the ninth cell completes bob's top row: a draw on both sides.
        {true,
         {0, 3, 2, 5, 4, 6, 7, 8, 1},
         {QStringLiteral("X........"), QStringLiteral("X..O....."), QStringLiteral("X.XO....."),
          QStringLiteral("X.XO.O..."), QStringLiteral("X.XOXO..."), QStringLiteral("X.XOXOO.."),
          QStringLiteral("X.XOXOOX."), QStringLiteral("X.XOXOOXO")},
         QStringLiteral("This Game Was A Draw!!!|Draw\r\nbob: 1 alice: 1"),
         QStringLiteral("This Game Was A Draw!!!|Draw\r\nalice: 1 bob: 1"),
         score(b, a, 1, 1),
         score(a, b, 1, 1)},
    };

    for (const Game &game : games) {
        DrivenGame &starter = game.aliceStarts ? alice : bob;
        DrivenGame &receiver = game.aliceStarts ? bob : alice;
        QVERIFY2(starter.click(QStringLiteral("MNU_NEWGAME"), &error), qPrintable(error));
        // The START receiver moves first; the New Game side waits, both banners gone.
        QVERIFY2(waitFor([&] { return board(receiver) == expected(empty, true); }),
                 qPrintable(board(receiver)));
        QVERIFY2(waitFor([&] { return board(starter) == expected(empty, false); }),
                 qPrintable(board(starter)));
        for (int i = 0; i < game.cells.size() - 1; ++i) {
            DrivenGame &mover = i % 2 == 0 ? receiver : starter;
            DrivenGame &other = i % 2 == 0 ? starter : receiver;
            move(mover, other, game.cells[i], game.marks[i]);
            if (QTest::currentTestFailed())
                return;
        }
        const int last = int(game.cells.size()) - 1;
        DrivenGame &mover = last % 2 == 0 ? receiver : starter;
        DrivenGame &other = last % 2 == 0 ? starter : receiver;
        lastMove(mover, other, game.cells[last], game.marks.last(), game.winnerBox, game.otherBox);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(alice.session(), game.aliceScore);
        QCOMPARE(bob.session(), game.bobScore);
    }

    // Show Score on each side says the same.
    for (DrivenGame *game : {&alice, &bob}) {
        QVERIFY2(game->click(QStringLiteral("MNU_SCORE"), &error), qPrintable(error));
        QVERIFY(waitFor([&] { return !box(*game).isEmpty(); }));
        const QString own = game == &alice ? a : b;
        const QString peer = game == &alice ? b : a;
        QCOMPARE(box(*game), QStringLiteral("Score:|Score Board\r\n%1: 1 %2: 1").arg(own, peer));
        QVERIFY2(game->dismiss(QStringLiteral("Score:"), &error), qPrintable(error));
        QVERIFY(waitFor([&] { return box(*game).isEmpty(); }));
    }
}

GRIDWICK_TEST_MAIN(TstTwoGamesPlay)
#include "tst_two_games_play.moc"
