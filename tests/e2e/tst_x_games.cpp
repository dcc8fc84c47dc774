// Whole games between two real games through their windows, each on an X server of its own,
// over ngircd: New Game from each side, a win, a loss and a draw, each outcome box where and
// when it belongs; Done in an open session; then both logs and both settings files.

#include "game/board.h"
#include "support/test_main.h"
#include "x_side.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using game::Cell;
using enum game::Cell;
using testsupport::XPair;
using testsupport::XSide;

namespace {

const QString kScore = u"Score:"_s;
const QString kDraw = u"This Game Was A Draw!!!"_s;

} // namespace

class TstXGames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void winLossAndDrawFromBothSides();
};

void TstXGames::initTestCase()
{
    if (const QString why = XPair::missing(testsupport::IrcServerFixture::Kind::Ngircd);
        !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstXGames::winLossAndDrawFromBothSides()
{
    XPair p;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    XSide &alice = p.alice;
    XSide &bob = p.bob;
    QVERIFY2(testsupport::requestSession(alice, bob, u"bob"_s, &error), qPrintable(error));
    QVERIFY2(testsupport::answerRequest(bob, true, &error), qPrintable(error));
    QVERIFY(alice.waitLogLines(1));
    QVERIFY(bob.waitLogLines(1));

    // Before the first game the banner lies over the empty board.
    for (XSide *player : {&alice, &bob})
        QVERIFY(player->countColour(xdrive::place::kGameOver, testsupport::kCyan) > 0);

    // The moves of one game in turn, the starter's peer first, all but the last.
    const auto play = [&](XSide &first, const QList<Cell> &cells) {
        XSide *mover = &first;
        for (const Cell cell : cells) {
            XSide *other = mover == &bob ? &alice : &bob;
            if (!testsupport::move(*mover, *other, cell, &error))
                return false;
            mover = other;
        }
        return true;
    };

    // alice starts: bob plays X and moves first, and wins along the top row.
    QVERIFY2(testsupport::newGame(alice, bob, &error), qPrintable(error));
    QVERIFY2(play(bob, {TSL, MSL}), qPrintable(error));
    // A taken cell, the other player's: "Cheater", and bob's turn goes on.
    QVERIFY(bob.click(bob.mainWindow(), xdrive::place::cell(MSL)));
    QVERIFY(bob.closeBox(xdrive::title::kCheater));
    QVERIFY2(play(bob, {TSC, MSC}), qPrintable(error));
    QVERIFY2(testsupport::finishingMove(bob, alice, TSR, kScore, kScore, &error),
             qPrintable(error));

    // bob starts: alice plays X, moves first, and wins along the bottom row.
    QVERIFY2(testsupport::newGame(bob, alice, &error), qPrintable(error));
    QVERIFY2(play(alice, {BSL, TSL, BSC, TSC}), qPrintable(error));
    QVERIFY2(testsupport::finishingMove(alice, bob, BSR, kScore, kScore, &error),
             qPrintable(error));

    // alice starts again; nine moves, no line: a draw on both sides.
    QVERIFY2(testsupport::newGame(alice, bob, &error), qPrintable(error));
    QVERIFY2(play(bob, {MSC, TSL, TSR, BSL, MSL, MSR, TSC, BSC}), qPrintable(error));
    QVERIFY2(testsupport::finishingMove(bob, alice, BSR, kDraw, kDraw, &error), qPrintable(error));

    // Show Score opens its box; nothing else changes.
    QVERIFY(alice.chooseMenu(xdrive::MenuItem::ShowScore));
    QVERIFY(alice.closeBox(kScore));

    // Done in the open session: alice tells bob, and both log the end.
    QVERIFY2(alice.done(&error), qPrintable(error));
    QVERIFY(bob.waitLogLines(2));
    QVERIFY2(bob.done(&error), qPrintable(error));

    QCOMPARE(alice.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    QCOMPARE(bob.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    // Games and their outcomes are not logged.
    const QString aliceDiff =
        testsupport::compareLog(alice.file(u"GRWLOG.TXT"_s), {u"Session Started With bob At: {D}"_s,
                                                              u"Session Ended At: {D}"_s});
    QVERIFY2(aliceDiff.isEmpty(), qPrintable(aliceDiff));
    const QString bobDiff =
        testsupport::compareLog(bob.file(u"GRWLOG.TXT"_s), {u"Session Started With alice At: {D}"_s,
                                                            u"Session Ended At: {D}"_s});
    QVERIFY2(bobDiff.isEmpty(), qPrintable(bobDiff));
}

GRIDWICK_TEST_MAIN(TstXGames)
#include "tst_x_games.moc"
