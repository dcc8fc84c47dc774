// The board by keyboard and for a screen reader, as values: what each key does on a cell,
// what a cell is called, the board's phase and the sentence that says it.
#include "game/board_keys.h"
#include "game/board_status.h"
#include "support/test_main.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace game;
using Action = BoardKey::Action;

// QTest::addColumn() and QFETCH move values through QVariant, so these types are declared at
// global scope ahead of the class that uses them as columns. Each *_data() slot fills a table, and
// QtTest then runs the slot of the same name once per row, which calls one free function and
// compares its result with the row's last columns. The slots share no state, so a row can be added
// or dropped without touching the others. Outcome needs no declaration because it travels inside
// BoardFacts.
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)
Q_DECLARE_METATYPE(game::BoardKey::Action)
Q_DECLARE_METATYPE(game::BoardPhase)
Q_DECLARE_METATYPE(game::BoardFacts)

class TestBoardKeys : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the focused cell, the key and its modifiers, then the expected action and
    // cell. The << values must follow the column order and match the column types exactly, which
    // is why cells and Qt::Key values are cast to int.
    void keys_data()
    {
        // -1 stands for no focused cell; the same value in the "cell" column goes with
        // Action::None.
        QTest::addColumn<int>("focused");
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<Action>("action");
        QTest::addColumn<int>("cell");
        // Qt::NoModifier and Qt::KeypadModifier are single enum values, while the column holds the
        // flags type. Rows that use one bare modifier wrap it in Qt::KeyboardModifiers(...) for
        // the same reason; pad | Qt::ShiftModifier is already the flags type.
        const Qt::KeyboardModifiers none = Qt::NoModifier;
        const Qt::KeyboardModifiers pad = Qt::KeypadModifier;
        // The arrows, inside the board and wrapping at the ends of a row or a column.
        QTest::newRow("right from TSL")
            << int(TSL) << int(Qt::Key_Right) << none << Action::Focus << int(TSC);
        // The wrap stays inside the row: right of the last top cell is the first top cell, not MSL
        // in the row below.
        QTest::newRow("right from TSR wraps to TSL")
            << int(TSR) << int(Qt::Key_Right) << none << Action::Focus << int(TSL);
        QTest::newRow("left from MSL wraps to MSR")
            << int(MSL) << int(Qt::Key_Left) << none << Action::Focus << int(MSR);
        QTest::newRow("left from BSC")
            << int(BSC) << int(Qt::Key_Left) << none << Action::Focus << int(BSL);
        QTest::newRow("down from MSC")
            << int(MSC) << int(Qt::Key_Down) << none << Action::Focus << int(BSC);
        // Down wraps inside the column in the same way, so the bottom right cell leads to the top
        // right one.
        QTest::newRow("down from BSR wraps to TSR")
            << int(BSR) << int(Qt::Key_Down) << none << Action::Focus << int(TSR);
        QTest::newRow("up from TSC wraps to BSC")
            << int(TSC) << int(Qt::Key_Up) << none << Action::Focus << int(BSC);
        QTest::newRow("up from MSL")
            << int(MSL) << int(Qt::Key_Up) << none << Action::Focus << int(TSL);
        // Shift does not take an arrow away from the board, whereas Alt and Control do in the rows
        // further down.
        QTest::newRow("shift+right moves too")
            << int(TSL) << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::ShiftModifier)
            << Action::Focus << int(TSC);
        // Enter, Return and Space play the focused cell.
        QTest::newRow("Return plays")
            << int(MSR) << int(Qt::Key_Return) << none << Action::Play << int(MSR);
        // The keypad's Enter has its own key code and carries KeypadModifier; neither may keep it
        // from playing the focused cell.
        QTest::newRow("keypad Enter plays")
            << int(BSL) << int(Qt::Key_Enter) << pad << Action::Play << int(BSL);
        QTest::newRow("Space plays")
            << int(TSC) << int(Qt::Key_Space) << none << Action::Play << int(TSC);
        // The keypad's digits play by place, whatever cell has the focus.
        const int keypadCells[10] = {-1, BSL, BSC, BSR, MSL, MSC, MSR, TSL, TSC, TSR};
        // The array is indexed by the digit, so its slot 0 is just filler and the loop starts at
        // 1. The digit 7 gives Qt::Key_0 + 7, which is Qt::Key_7, and the cell TSL. The focus
        // stays on MSC throughout, so for every digit but 5 the expected cell differs from the
        // focused one.
        for (int digit = 1; digit <= 9; ++digit)
            QTest::addRow("keypad %d plays %s", digit, qPrintable(cellName(keypadCells[digit])))
                << int(MSC) << int(Qt::Key_0 + digit) << pad << Action::Play << keypadCells[digit];
        QTest::newRow("keypad 7 with shift (as some keyboards send it)")
            << int(BSR) << int(Qt::Key_7) << (pad | Qt::ShiftModifier) << Action::Play << int(TSL);
        // NumLock off: the keypad's arrows as the arrows, its corners along the diagonals.
        QTest::newRow("keypad up (8)")
            << int(MSC) << int(Qt::Key_Up) << pad << Action::Focus << int(TSC);
        // Home moves one row up and one column left at once: from the middle row and column that
        // is TSL.
        QTest::newRow("keypad home (7) from MSC")
            << int(MSC) << int(Qt::Key_Home) << pad << Action::Focus << int(TSL);
        QTest::newRow("keypad page up (9) from MSC")
            << int(MSC) << int(Qt::Key_PageUp) << pad << Action::Focus << int(TSR);
        QTest::newRow("keypad end (1) from MSC")
            << int(MSC) << int(Qt::Key_End) << pad << Action::Focus << int(BSL);
        // Both directions wrap independently: from BSR one row down leads back to the top row and
        // one column right back to the left column, which gives TSL.
        QTest::newRow("keypad page down (3) from BSR wraps to TSL")
            << int(BSR) << int(Qt::Key_PageDown) << pad << Action::Focus << int(TSL);
        // Not the board's: the window and the shortcuts get them.
        QTest::newRow("the top row's 5 is not the keypad's")
            << int(TSL) << int(Qt::Key_5) << none << Action::None << -1;
        // This is the same key code as the keypad's 7 with NumLock off. KeypadModifier alone tells
        // them apart, so dropping that test in boardKey() would take Home from the window.
        QTest::newRow("Home off the keypad")
            << int(TSL) << int(Qt::Key_Home) << none << Action::None << -1;
        QTest::newRow("Tab") << int(TSL) << int(Qt::Key_Tab) << none << Action::None << -1;
        QTest::newRow("a letter") << int(TSL) << int(Qt::Key_M) << none << Action::None << -1;
        QTest::newRow("alt+M is the window's")
            << int(TSL) << int(Qt::Key_M) << Qt::KeyboardModifiers(Qt::AltModifier) << Action::None
            << -1;
        // Control takes even a playing key away from the board; without the modifier the same key
        // plays the focused cell.
        QTest::newRow("ctrl+Return")
            << int(TSL) << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ControlModifier)
            << Action::None << -1;
        QTest::newRow("alt+arrow") << int(TSL) << int(Qt::Key_Right)
                                   << Qt::KeyboardModifiers(Qt::AltModifier) << Action::None << -1;
        // With NumLock off the middle keypad key has no direction, so it neither moves the focus
        // nor plays, although it carries KeypadModifier.
        QTest::newRow("keypad 5 off (Clear)")
            << int(TSL) << int(Qt::Key_Clear) << pad << Action::None << -1;
        // Return plays the focused cell, so with no focus there is nothing to play and the key is
        // left alone.
        QTest::newRow("no cell focused") << -1 << int(Qt::Key_Return) << none << Action::None << -1;
    }
    void keys()
    {
        QFETCH(int, focused);
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(Action, action);
        QFETCH(int, cell);
        // The action and the cell are compared together. The inner parentheses keep the
        // preprocessor from splitting the braced value at its comma into extra macro arguments.
        QCOMPARE(boardKey(focused, key, modifiers), (BoardKey{action, cell}));
    }

    // The caption is the mark shown in the cell. An empty caption is spoken as "empty", so a
    // screen reader hears a state for free cells too.
    void cellNames_data()
    {
        QTest::addColumn<int>("cell");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("name");
        QTest::newRow("TSL empty") << int(TSL) << QString() << u"top left, empty"_s;
        QTest::newRow("TSL X") << int(TSL) << u"X"_s << u"top left, X"_s;
        QTest::newRow("TSC O") << int(TSC) << u"O"_s << u"top centre, O"_s;
        QTest::newRow("TSR") << int(TSR) << QString() << u"top right, empty"_s;
        QTest::newRow("MSL") << int(MSL) << QString() << u"middle left, empty"_s;
        // The middle cell is plainly "centre", unlike its neighbours, whose names join a row and a
        // column.
        QTest::newRow("MSC X") << int(MSC) << u"X"_s << u"centre, X"_s;
        QTest::newRow("MSR") << int(MSR) << QString() << u"middle right, empty"_s;
        QTest::newRow("BSL") << int(BSL) << QString() << u"bottom left, empty"_s;
        QTest::newRow("BSC") << int(BSC) << QString() << u"bottom centre, empty"_s;
        QTest::newRow("BSR O") << int(BSR) << u"O"_s << u"bottom right, O"_s;
    }
    void cellNames()
    {
        QFETCH(int, cell);
        QFETCH(QString, caption);
        QFETCH(QString, name);
        QCOMPARE(cellAccessibleName(cell, caption), name);
    }

    // The rows fix which fact wins when several hold at once, so reordering the tests inside
    // boardPhase() shows up here.
    void phases_data()
    {
        QTest::addColumn<BoardFacts>("facts");
        QTest::addColumn<BoardPhase>("phase");
        // The values are positional: session exists, session open, own turn, game running, last
        // outcome, session ended during a game. Four neighbouring bools make a swap easy to miss,
        // since it would still compile.
        const auto facts = [](bool exists, bool open, bool ownTurn, bool running, Outcome last,
                              bool ended) {
            return BoardFacts{exists, open, ownTurn, running, last, ended};
        };
        QTest::newRow("start-up") << facts(false, false, false, false, Outcome::None, false)
                                  << BoardPhase::NoSession;
        QTest::newRow("our request out")
            << facts(true, false, false, false, Outcome::None, false) << BoardPhase::Requesting;
        QTest::newRow("session open, no game")
            << facts(true, true, false, false, Outcome::None, false) << BoardPhase::NoGame;
        QTest::newRow("our move") << facts(true, true, true, true, Outcome::None, false)
                                  << BoardPhase::OwnTurn;
        QTest::newRow("the peer's move")
            << facts(true, true, false, true, Outcome::None, false) << BoardPhase::PeerTurn;
        // This differs from "our request out" in the running flag alone: a running game takes
        // precedence over a pending request.
        QTest::newRow("a game while our request is out")
            << facts(true, false, false, true, Outcome::None, false) << BoardPhase::PeerTurn;
        // An outcome shows once the game no longer runs and while the session is still open.
        QTest::newRow("won") << facts(true, true, false, false, Outcome::Win, false)
                             << BoardPhase::Won;
        QTest::newRow("lost") << facts(true, true, false, false, Outcome::Loss, false)
                              << BoardPhase::Lost;
        QTest::newRow("drawn") << facts(true, true, false, false, Outcome::Draw, false)
                               << BoardPhase::Draw;
        QTest::newRow("the session ended during the peer's move")
            << facts(false, false, false, true, Outcome::None, true) << BoardPhase::SessionEnded;
        // The ended session outranks the own turn, so the phase is the same as in the row above.
        QTest::newRow("the session ended during our move (a click still plays)")
            << facts(false, false, true, true, Outcome::None, true) << BoardPhase::SessionEnded;
        // The missing session is decided before the last outcome: a win left over from an earlier
        // game must not be announced as current.
        QTest::newRow("after the session, its last outcome is past")
            << facts(false, false, false, false, Outcome::Win, false) << BoardPhase::NoSession;
        // The own turn counts even with the running flag unset; with ownTurn false the same facts
        // would give NoGame.
        QTest::newRow("a peer's move with no game started gives our move")
            << facts(true, true, true, false, Outcome::None, false) << BoardPhase::OwnTurn;
    }
    void phases()
    {
        QFETCH(BoardFacts, facts);
        QFETCH(BoardPhase, phase);
        QCOMPARE(boardPhase(facts), phase);
    }

    // The peer column is empty in some rows to cover the wording that has to do without a nick.
    void sentences_data()
    {
        QTest::addColumn<BoardPhase>("phase");
        // The flag is -1 for playing X and 0 for O, as the two own-turn rows show. It is an int
        // column here and is narrowed to qint16 at the call.
        QTest::addColumn<int>("playsX");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("no session") << BoardPhase::NoSession << 0 << QString()
                                    << u"No session: choose New Session from Menu."_s;
        QTest::newRow("requesting")
            << BoardPhase::Requesting << 0 << u"bob"_s << u"Asking bob for a session."_s;
        // Without a nick the sentence drops the name altogether instead of leaving a gap between
        // "Asking" and "for".
        QTest::newRow("requesting nobody")
            << BoardPhase::Requesting << 0 << QString() << u"Asking for a session."_s;
        QTest::newRow("no game") << BoardPhase::NoGame << 0 << u"bob"_s
                                 << u"No game yet: choose New Game."_s;
        QTest::newRow("own turn as X")
            << BoardPhase::OwnTurn << -1 << u"bob"_s << u"Your move: you play X."_s;
        QTest::newRow("own turn as O")
            << BoardPhase::OwnTurn << 0 << u"bob"_s << u"Your move: you play O."_s;
        QTest::newRow("waiting for bob")
            << BoardPhase::PeerTurn << 0 << u"bob"_s << u"Waiting for bob to move."_s;
        QTest::newRow("waiting, no nick")
            << BoardPhase::PeerTurn << 0 << QString() << u"Waiting for the other player to move."_s;
        QTest::newRow("won") << BoardPhase::Won << -1 << u"bob"_s
                             << u"You won: choose New Game to play again."_s;
        QTest::newRow("bob won") << BoardPhase::Lost << 0 << u"bob"_s
                                 << u"bob won: choose New Game to play again."_s;
        // At the start of a sentence the replacement for a missing nick is capitalised, unlike in
        // the waiting row.
        QTest::newRow("lost, no nick") << BoardPhase::Lost << 0 << QString()
                                       << u"The other player won: choose New Game to play again."_s;
        QTest::newRow("draw") << BoardPhase::Draw << 0 << u"bob"_s
                              << u"A draw: choose New Game to play again."_s;
        QTest::newRow("ended") << BoardPhase::SessionEnded << 0 << QString()
                               << u"The session ended during the game."_s;
        // The nick is the other side's text: a line break in it is spelt out, not spoken as a
        // new sentence.
        QTest::newRow("a nick with a line break")
            << BoardPhase::PeerTurn << 0 << u"bo\nb"_s << u"Waiting for bo\\x0ab to move."_s;
    }
    void sentences()
    {
        QFETCH(BoardPhase, phase);
        QFETCH(int, playsX);
        QFETCH(QString, peer);
        QFETCH(QString, sentence);
        QCOMPARE(boardSentence(phase, qint16(playsX), peer), sentence);
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc output is included below, after the
// full definition it needs.
GRIDWICK_TEST_MAIN(TestBoardKeys)
#include "tst_board_keys.moc"
