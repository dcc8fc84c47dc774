// Two real games through their windows, each on an X server of its own, over gridwick-irc and
// ngircd, played by keyboard alone: OK in "Start Up", New Session, the accept, New Game, a
// game to a win and one to a draw on the keypad and the arrows, a chat line each way, End
// Session and Done. Every input is a key through the X driver; no pointer command is sent
// and the pointer never moves.

#include "game/board.h"
#include "support/test_main.h"
#include "x_side.h"

#include <QtTest>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace game;
using testsupport::XPair;
using testsupport::XSide;

namespace {

const QString kScore = xdrive::title::kScore;
const QString kDraw = xdrive::title::kDraw;

// One side as the keyboard has it: its main window, found by title once start-up is through.
struct Player
{
    XSide &side;
    QString main;

    bool keys(const QString &sequence) { return side.x.key(main, sequence); }
    bool ink(int cell)
    {
        return side.x.countColour(main, xdrive::place::cell(cell), testsupport::kCyan) > 0;
    }
    bool bannerShown()
    {
        return side.x.countColour(main, xdrive::place::kGameOver, testsupport::kCyan) > 0;
    }
};

// The colour of the pixels right outside a control on its four sides (twips in the client
// area; 15 twips to the pixel), where the focus ring lies.
QList<QRgb> aroundControl(Player &p, const QRect &twips)
{
    const int cx = twips.x() + twips.width() / 2;
    const int cy = twips.y() + twips.height() / 2;
    QList<QRgb> out;
    for (const QPoint at : {QPoint(cx, twips.y() - 15), QPoint(cx, twips.bottom() + 15),
                            QPoint(twips.x() - 15, cy), QPoint(twips.right() + 15, cy)})
        out << p.side.x.pixelTwips(p.main, at).rgb();
    return out;
}

bool allBlack(const QList<QRgb> &pixels)
{
    return std::all_of(pixels.cbegin(), pixels.cend(), [](QRgb c) { return (c & 0xffffff) == 0; });
}

bool noneBlack(const QList<QRgb> &pixels)
{
    return std::none_of(pixels.cbegin(), pixels.cend(), [](QRgb c) { return (c & 0xffffff) == 0; });
}

QString pointerAt(const xdrive::XSession &x)
{
    return x.run(u"xdotool"_s, {u"getmouselocation"_s}).out.section(u' ', 0, 1);
}

} // namespace

class TstXKeyboard : public QObject
{
    Q_OBJECT

    // Start-up by keys: the focus is in the box with "mIRC"; Tab to OK, Space. Pressed again
    // while the dialog stays (keys that come before it takes input do nothing).
    bool startByKeys(Player &p, QString *error)
    {
        if (!p.side.player.startGame(p.side.x, error))
            return false;
        const QString dialog = p.side.waitWindow(xdrive::title::kStartUp);
        if (dialog.isEmpty()) {
            *error = u"no start-up dialog\n"_s + p.side.diagnostics();
            return false;
        }
        for (int attempt = 0; attempt < 5 && p.main.isEmpty(); ++attempt) {
            if (p.side.x.isViewable(dialog))
                p.side.x.key(dialog, u"Tab space"_s);
            p.main = p.side.waitWindow(xdrive::title::kMain, attempt < 4 ? 5000 : 30000);
        }
        if (p.main.isEmpty() || !p.side.x.waitForWindowGone(dialog)) {
            *error = u"no main window after OK by keys\n"_s + p.side.diagnostics();
            return false;
        }
        return true;
    }

    // A move by keys that does not end the game: the mark shows on both boards.
    bool move(Player &mover, Player &other, const QString &sequence, int cell, QString *error)
    {
        if (!mover.keys(sequence) || !xdrive::waitUntil([&] { return mover.ink(cell); }) ||
            !xdrive::waitUntil([&] { return other.ink(cell); })) {
            *error = u"\"%1\" did not place cell %2 on both boards\n"_s.arg(sequence).arg(cell) +
                     mover.side.diagnostics() + other.side.diagnostics();
            return false;
        }
        return true;
    }

    // The move that ends a game: the mover's box first, the other's once it is closed, both
    // closed with Return; then both boards empty under the banner.
    bool finish(Player &mover, Player &other, const QString &sequence, const QString &title,
                QString *error)
    {
        if (!mover.keys(sequence) || !mover.side.closeBox(title) || !other.side.closeBox(title)) {
            *error = u"the \"%1\" boxes after \"%2\""_s.arg(title, sequence);
            return false;
        }
        for (Player *p : {&mover, &other}) {
            if (!xdrive::waitUntil([&] {
                    if (!p->bannerShown())
                        return false;
                    for (int cell : {0, 1, 2, 6, 7, 8}) {
                        if (p->ink(cell))
                            return false;
                    }
                    return true;
                })) {
                *error = u"the board is not cleared under \"Game Over\""_s;
                return false;
            }
        }
        return true;
    }

    // A chat line: Tab from the board into CHATSEND, the text, Return.
    bool chat(Player &from, Player &to, const QString &text, QString *error)
    {
        const qsizetype fromLines = from.side.file(u"GRWLOG.TXT"_s).count("\r\n");
        const qsizetype toLines = to.side.file(u"GRWLOG.TXT"_s).count("\r\n");
        if (!from.keys(u"Tab"_s) || !from.side.x.typeText(from.main, text) ||
            !from.keys(u"Return"_s) || !from.side.waitLogLines(int(fromLines + 1)) ||
            !to.side.waitLogLines(int(toLines + 1))) {
            *error = u"the chat line \"%1\" is not logged on both sides"_s.arg(text);
            return false;
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString why = XPair::missing(testsupport::IrcServerFixture::Kind::Ngircd);
            !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void aWholeSessionByKeyboardAlone()
    {
        XPair pair;
        QString error;
        QVERIFY2(pair.server.start(&error), qPrintable(error));
        for (XSide *side : {&pair.alice, &pair.bob})
            QVERIFY2(side->startDisplay(&error) && side->startIrc(pair.server.address(), &error),
                     qPrintable(error));
        Player alice{pair.alice, {}};
        Player bob{pair.bob, {}};
        const QString alicePointer = pointerAt(alice.side.x);
        const QString bobPointer = pointerAt(bob.side.x);
        QVERIFY2(startByKeys(alice, &error), qPrintable(error));
        QVERIFY2(startByKeys(bob, &error), qPrintable(error));

        // The focus seen in the designed colours. Start-up was by keyboard, so CHATSEND has
        // its black ring from the first; each Tab moves the ring on, to the board's first cell
        // its outline, and Shift+Tab brings it back.
        using namespace xdrive::place;
        const QRect chatSend = kChatSend;
        QVERIFY(xdrive::waitUntil([&] { return allBlack(aroundControl(alice, chatSend)); }));
        const std::pair<const char *, QRect> ringed[] = {
            {"Done", kDoneButton}, {"Menu", kMenuButton}, {"CHATLOG", kChatLog}};
        for (const auto &[name, place] : ringed) {
            QVERIFY(alice.keys(u"Tab"_s));
            QVERIFY2(xdrive::waitUntil([&] { return allBlack(aroundControl(alice, place)); }),
                     name);
        }
        QVERIFY(noneBlack(aroundControl(alice, chatSend)));
        QVERIFY(noneBlack(aroundControl(alice, kDoneButton)));
        QVERIFY(alice.keys(u"Tab"_s));
        // The cell's outline lies two pixels inside it, on every side: the top left cell is
        // 65x55 pixels at 16,16, so its outline runs along x 18 and 78, y 18 and 68.
        QVERIFY(xdrive::waitUntil([&] {
            QList<QRgb> outline;
            for (const QPoint px : {QPoint(48, 18), QPoint(48, 68), QPoint(18, 43), QPoint(78, 43)})
                outline << alice.side.x.pixelTwips(alice.main, px * 15).rgb();
            return allBlack(outline);
        }));
        QVERIFY(noneBlack(aroundControl(alice, kChatLog)));
        QVERIFY(alice.keys(u"shift+Tab shift+Tab shift+Tab shift+Tab"_s));
        QVERIFY(xdrive::waitUntil([&] { return allBlack(aroundControl(alice, chatSend)); }));

        // alice: Alt+M opens Menu with New Session active; Return; bob's nick; Tab to OK, Space.
        QVERIFY(alice.keys(u"alt+m Return"_s));
        const QString req = alice.side.waitWindow(xdrive::title::kInitiateSession);
        QVERIFY(!req.isEmpty());
        QVERIFY(alice.side.x.key(req, u"ctrl+a"_s) && alice.side.x.typeText(req, u"bob"_s) &&
                alice.side.x.key(req, u"Tab space"_s));
        // bob: the request's box has the focus in its nick; Tab to OK, Space.
        const QString ask = bob.side.waitWindow(xdrive::title::kRequestingSession);
        QVERIFY(!ask.isEmpty());
        QVERIFY(bob.side.x.key(ask, u"Tab space"_s));
        QVERIFY(bob.side.x.waitForWindowGone(ask));
        QVERIFY(alice.side.waitLogLines(1));
        QVERIFY(bob.side.waitLogLines(1));

        // alice: New Game, the item after End Session. bob plays X and moves first; both
        // reach their boards from CHATSEND with Shift+Tab, and play on the keypad.
        QVERIFY(alice.keys(u"alt+m Down Return"_s));
        QVERIFY(xdrive::waitUntil([&] { return !alice.bannerShown() && !bob.bannerShown(); }));
        QVERIFY2(move(bob, alice, u"shift+Tab KP_7"_s, TSL, &error), qPrintable(error));
        QVERIFY2(move(alice, bob, u"shift+Tab KP_4"_s, MSL, &error), qPrintable(error));
        // The arrows and Enter, as well: from TSL one to the right.
        QVERIFY2(move(bob, alice, u"Right Return"_s, TSC, &error), qPrintable(error));
        QVERIFY2(move(alice, bob, u"KP_5"_s, MSC, &error), qPrintable(error));
        // A taken cell by Space: "Cheater", and bob's turn goes on.
        QVERIFY(bob.keys(u"Down space"_s));
        QVERIFY(bob.side.closeBox(xdrive::title::kCheater));
        QVERIFY2(finish(bob, alice, u"KP_9"_s, kScore, &error), qPrintable(error));

        // bob: New Game. alice plays X; nine moves, no line: a draw on the last cell.
        QVERIFY(bob.keys(u"alt+m Down Return"_s));
        QVERIFY(xdrive::waitUntil([&] { return !alice.bannerShown() && !bob.bannerShown(); }));
        const std::pair<bool, int> draw[] = {{true, MSC}, {false, TSL}, {true, TSR}, {false, BSL},
                                             {true, MSL}, {false, MSR}, {true, TSC}, {false, BSC}};
        // Keypad digits by place: 7 8 9 over the top row, 1 2 3 the bottom.
        const auto digit = [](int cell) {
            static const char *keypad[kCellCount] = {"KP_7", "KP_8", "KP_9", "KP_4", "KP_5",
                                                     "KP_6", "KP_1", "KP_2", "KP_3"};
            return QLatin1String(keypad[cell]);
        };
        for (const auto &[isAlice, cell] : draw) {
            Player &mover = isAlice ? alice : bob;
            Player &other = isAlice ? bob : alice;
            QVERIFY2(move(mover, other, digit(cell), cell, &error), qPrintable(error));
        }
        QVERIFY2(finish(alice, bob, digit(BSR), kDraw, &error), qPrintable(error));

        // A chat line each way, from the board into CHATSEND with Tab.
        QVERIFY2(chat(alice, bob, u"good game, bob"_s, &error), qPrintable(error));
        QVERIFY2(chat(bob, alice, u"thanks, alice"_s, &error), qPrintable(error));

        // alice: End Session, the first item that is enabled in a session. Then Done by Alt+D
        // on both.
        QVERIFY(alice.keys(u"alt+m Return"_s));
        QVERIFY(alice.side.waitLogLines(4));
        QVERIFY(bob.side.waitLogLines(4));
        for (Player *p : {&alice, &bob}) {
            QVERIFY(p->keys(u"alt+d"_s));
            QCOMPARE(p->side.player.waitForGameExit(), 0);
        }

        const QString aliceDiff = testsupport::compareLog(
            alice.side.file(u"GRWLOG.TXT"_s),
            {u"Session Started With bob At: {D}"_s, u"alice>good game, bob"_s,
             u"bob>thanks, alice"_s, u"Session Ended At: {D}"_s});
        QVERIFY2(aliceDiff.isEmpty(), qPrintable(aliceDiff));
        const QString bobDiff = testsupport::compareLog(
            bob.side.file(u"GRWLOG.TXT"_s),
            {u"Session Started With alice At: {D}"_s, u"alice>good game, bob"_s,
             u"bob>thanks, alice"_s, u"Session Ended At: {D}"_s});
        QVERIFY2(bobDiff.isEmpty(), qPrintable(bobDiff));

        // The keyboard alone: not one pointer command, and the pointer where it started.
        QCOMPARE(alice.side.x.pointerCommands(), 0);
        QCOMPARE(bob.side.x.pointerCommands(), 0);
        QCOMPARE(pointerAt(alice.side.x), alicePointer);
        QCOMPARE(pointerAt(bob.side.x), bobPointer);
    }
};

GRIDWICK_TEST_MAIN(TstXKeyboard)
#include "tst_x_keyboard.moc"
