// The game by keyboard alone and as a screen reader hears it, in a real main window against the
// stand-in IRC client: the board as one tab stop in every state, the arrows and the keypad,
// Enter and Space playing as a click does, the focus after a move and after a chat line, Alt+M
// and Alt+D, the menu opened from the keyboard, the board's sentence, tooltip and cursor, the
// focus mark on the cell, the board's look while it waits, and the palette windows' swatches.
#include "app/main_window.h"
#include "appearance/apply_colors.h"
#include "appearance/palette.h"
#include "appearance/palette_window.h"
#include "game/board.h"
#include "game/board_frame.h"
#include "session/session_dialogs.h"
#include "session/session_lifecycle.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace game;

namespace {

const QString kOwn = u"alice"_s;
const QString kPeer = u"bob"_s;

QStringList moveLines(const QString &cell)
{
    return {u"/ctcp bob GRK GAME"_s, u"/ctcp bob GRD "_s + cell};
}

} // namespace

class TestKeyboard : public QObject
{
    Q_OBJECT
private:
    testsupport::WindowFixture m_fx;

    MainWindow &window() { return *m_fx.window; }
    GameEngine &engine() { return m_fx.window->game(); }
    QWidget *focus() const { return QApplication::focusWidget(); }
    QString focusName() const { return focus() ? focus()->objectName() : u"<none>"_s; }
    QWidget *cell(int c) { return window().cells()[size_t(c)]; }

    void deliver(const QString &nick, const QString &key, const QString &data, int n = 1)
    {
        QVERIFY(m_fx.deliver(nick, key, data, n));
    }
    void peerStart() { deliver(kPeer, u"GAME"_s, u"START"_s); }
    void peerMove(int c) { deliver(kPeer, u"GAME"_s, cellName(c)); }
    void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QVERIFY2(focus(), "no widget has the keyboard focus");
        QTest::keyClick(focus(), Qt::Key(k), modifiers);
    }
    // The sentence once the handler that changed it is through.
    void waitSentence(const QString &sentence)
    {
        QTRY_COMPARE(window().frameBOARD()->accessibleName(), sentence);
        QCOMPARE(window().frameBOARD()->toolTip(), sentence);
    }

    // New Session, the nick put into frmREQ (an empty one too), OK.
    void requestSession(const QString &nick)
    {
        m_fx.seam->onNextModal([nick](QDialog &d) {
            auto *dialog = qobject_cast<RequestDialog *>(&d);
            QVERIFY(dialog);
            dialog->txtNICK()->setText(nick);
            QTest::mouseClick(dialog->btnOK(), Qt::LeftButton);
        });
        window().menus().MNU_NEWSESSION->trigger();
    }

    void openSessionWithBob()
    {
        requestSession(kPeer);
        deliver(kPeer, u"ACCEPTS"_s, kPeer);
        QVERIFY(window().sessionState().SessionOpen());
        m_fx.irc->clearLines();
        // frmREQ had the keyboard: the main window takes it back.
        window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
    }

    // The focus on the board's stop, from CHATSEND backwards.
    void toTheBoard()
    {
        window().CHATSEND()->setFocus(Qt::OtherFocusReason);
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(window().frameBOARD()->isAncestorOf(focus()), qPrintable(focusName()));
    }

private Q_SLOTS:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void init()
    {
        QVERIFY(m_fx.init(testsupport::WindowFixture::Irc::Standin));
        QVERIFY(m_fx.makeWindow());
        QVERIFY(m_fx.linkAndShow());
        QVERIFY(m_fx.answerOwnNick(kOwn, 2));
        m_fx.irc->clearLines();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
    }

    void cleanup() { m_fx.cleanup(); }

    // ---- The board as one tab stop

    void theBoardIsOneTabStopInEveryState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("no session") << u"none"_s;
        QTest::newRow("no game in the session") << u"session"_s;
        QTest::newRow("waiting for the peer") << u"waiting"_s;
        QTest::newRow("own move") << u"own"_s;
    }
    void theBoardIsOneTabStopInEveryState()
    {
        QFETCH(QString, state);
        if (state != u"none"_s)
            openSessionWithBob();
        if (state == u"waiting"_s)
            window().menus().MNU_NEWGAME->trigger();
        if (state == u"own"_s)
            peerStart();
        m_fx.irc->clearLines();
        QCOMPARE(engine().boardEnabled(), state == u"own"_s);
        QCOMPARE(window().frameBOARD()->takesMoves(), state == u"own"_s);
        QVERIFY(window().frameBOARD()->isEnabled());

        // Forward from CHATLOG the board is entered at its top left; one more Tab leaves it.
        window().CHATLOG()->setFocus(Qt::OtherFocusReason);
        key(Qt::Key_Tab);
        QCOMPARE(focusName(), u"TSL"_s);
        key(Qt::Key_Right);
        key(Qt::Key_Down);
        QCOMPARE(focusName(), u"MSC"_s);
        key(Qt::Key_Tab);
        QCOMPARE(focusName(), u"CHATSEND"_s);
        // Back again: the cell that had the focus last is the stop.
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focusName(), u"MSC"_s);
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focusName(), u"CHATLOG"_s);
        // Moving on the board sends nothing, whatever the state.
        QVERIFY(m_fx.irc->lines().isEmpty());
    }

    // Board Only leaves the message window and the buttons outside the window: Tab and
    // Shift+Tab reach the board alone, nothing typed lands in an unseen box, and a mouse player
    // sees no focus mark appear. Leaving it gives the full order back.
    void boardOnlyTabsWithinTheBoard_data()
    {
        QTest::addColumn<QString>("focusedBefore");
        QTest::newRow("from CHATSEND") << u"CHATSEND"_s;
        QTest::newRow("from CHATLOG") << u"CHATLOG"_s;
        QTest::newRow("from btnDONE") << u"btnDONE"_s;
        QTest::newRow("from a cell") << u"MSC"_s;
    }
    void boardOnlyTabsWithinTheBoard()
    {
        QFETCH(QString, focusedBefore);
        openSessionWithBob();
        if (focusedBefore == u"MSC"_s) {
            toTheBoard();
            window().boardFocus().focusCell(4);
        } else {
            window().findChild<QWidget *>(focusedBefore)->setFocus(Qt::TabFocusReason);
        }
        QTRY_COMPARE(focusName(), focusedBefore);
        const QList<QWidget *> outside = {window().CHATSEND(), window().CHATLOG(),
                                          window().btnDONE(), window().btnOPTIONS()};
        auto onACell = [&] { return window().frameBOARD()->isAncestorOf(focus()); };

        window().menus().MNU_BOARDONLY->trigger();
        QVERIFY(window().menus().MNU_BOARDONLY->isChecked());
        QVERIFY(focus());
        QVERIFY2(!outside.contains(focus()), qPrintable(focusName()));
        if (focusedBefore == u"MSC"_s) {
            QCOMPARE(focusName(), u"MSC"_s);
        } else {
            // No cell took the focus, so no mark is drawn.
            for (int c = 0; c < kCellCount; ++c)
                QVERIFY(!cell(c)->hasFocus());
        }

        // Round and round, both ways: only cells, and the cell stays the board's one stop.
        for (int i = 0; i < 6; ++i) {
            key(i % 2 ? Qt::Key_Backtab : Qt::Key_Tab, i % 2 ? Qt::ShiftModifier : Qt::NoModifier);
            QVERIFY2(onACell(), qPrintable(focusName()));
            QCOMPARE(focusName(), focusedBefore == u"MSC"_s ? u"MSC"_s : u"TSL"_s);
        }
        // Typed letters reach no chat line.
        key(Qt::Key_H);
        key(Qt::Key_I);
        key(Qt::Key_Return);
        QCOMPARE(window().CHATSEND()->text(), QString());
        QVERIFY(!m_fx.irc->lines().contains(u"/ctcp bob GRK MESSAGE"_s));
        // A chat line from the peer leaves the focus on the board.
        deliver(kPeer, u"MESSAGE"_s, u"hi"_s, 3);
        QVERIFY(window().CHATLOG()->toPlainText().contains(u"bob> hi"_s));
        QVERIFY2(onACell(), qPrintable(focusName()));

        // Back to the full layout: the whole order again, from the board on.
        window().menus().MNU_BOARDONLY->trigger();
        QVERIFY(!window().menus().MNU_BOARDONLY->isChecked());
        QStringList order;
        for (int i = 0; i < 5; ++i) {
            key(Qt::Key_Tab);
            order << focusName();
        }
        QCOMPARE(order, (QStringList{u"CHATSEND"_s, u"btnDONE"_s, u"btnOPTIONS"_s, u"CHATLOG"_s,
                                     focusedBefore == u"MSC"_s ? u"MSC"_s : u"TSL"_s}));
    }

    // Board Only parks the focus on the window, which draws nothing, and a chat line leaves
    // it there (CHATSEND would be unseen); leaving Board Only before any key was pressed
    // puts the focus back where the window starts, in CHATSEND.
    void leavingBoardOnlyGivesCHATSENDBack()
    {
        openSessionWithBob();
        window().CHATSEND()->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(focusName(), u"CHATSEND"_s);
        window().enterBoardOnlyLayout();
        QCOMPARE(window().focusWidget(), static_cast<QWidget *>(&window()));
        deliver(kPeer, u"MESSAGE"_s, u"hi"_s, 3);
        QVERIFY(window().CHATLOG()->toPlainText().contains(u"bob> hi"_s));
        QCOMPARE(window().focusWidget(), static_cast<QWidget *>(&window()));
        window().enterFullLayout();
        QCOMPARE(focusName(), u"CHATSEND"_s);
        key(Qt::Key_Tab);
        QCOMPARE(focusName(), u"btnDONE"_s);
    }

    void arrowsWrapWithinRowsAndColumns()
    {
        toTheBoard();
        QCOMPARE(focusName(), u"TSL"_s);
        const std::pair<int, const char *> path[] = {
            {Qt::Key_Left, "TSR"}, {Qt::Key_Up, "BSR"},   {Qt::Key_Right, "BSL"},
            {Qt::Key_Down, "TSL"}, {Qt::Key_Down, "MSL"}, {Qt::Key_Right, "MSC"},
        };
        for (const auto &[k, name] : path) {
            key(k);
            QCOMPARE(focusName(), QLatin1String(name));
        }
        // The keypad with NumLock off moves as well, along the diagonals at its corners.
        key(Qt::Key_Home, Qt::KeypadModifier);
        QCOMPARE(focusName(), u"TSL"_s);
        key(Qt::Key_PageDown, Qt::KeypadModifier);
        QCOMPARE(focusName(), u"MSC"_s);
    }

    // ---- Playing by keyboard

    void keysPlayAsAClickDoes_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("pressed");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<int>("played");
        QTest::newRow("Return") << int(MSC) << int(Qt::Key_Return)
                                << Qt::KeyboardModifiers(Qt::NoModifier) << int(MSC);
        QTest::newRow("Space") << int(TSR) << int(Qt::Key_Space)
                               << Qt::KeyboardModifiers(Qt::NoModifier) << int(TSR);
        QTest::newRow("keypad Enter") << int(BSL) << int(Qt::Key_Enter)
                                      << Qt::KeyboardModifiers(Qt::KeypadModifier) << int(BSL);
        QTest::newRow("keypad 3 from TSL: the bottom right")
            << int(TSL) << int(Qt::Key_3) << Qt::KeyboardModifiers(Qt::KeypadModifier) << int(BSR);
        QTest::newRow("keypad 8 from BSR: the top centre")
            << int(BSR) << int(Qt::Key_8) << Qt::KeyboardModifiers(Qt::KeypadModifier) << int(TSC);
    }
    void keysPlayAsAClickDoes()
    {
        QFETCH(int, from);
        QFETCH(int, pressed);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(int, played);
        openSessionWithBob();
        peerStart();
        toTheBoard();
        window().boardFocus().focusCell(from);
        key(pressed, modifiers);
        QCOMPARE(m_fx.irc->lines(), moveLines(cellName(played)));
        QCOMPARE(window().cells()[size_t(played)]->text(), u"X"_s);
        QVERIFY(!engine().boardEnabled());
        // The focus stays on the cell played, and the board waits with it.
        QCOMPARE(focusName(), cellName(played));
        QVERIFY(m_fx.seam->boxes.isEmpty());
        // The peer answers; the player goes on from where the focus is.
        peerMove(from == played ? (played + 1) % kCellCount : from);
        QCOMPARE(focusName(), cellName(played));
        QVERIFY(engine().boardEnabled());
    }

    void aTakenCellSaysCheaterByKeyboardToo()
    {
        openSessionWithBob();
        window().menus().MNU_NEWGAME->trigger();
        peerMove(MSC);
        m_fx.irc->clearLines();
        toTheBoard();
        window().boardFocus().focusCell(MSC);
        key(Qt::Key_Space);
        QCOMPARE(m_fx.seam->boxes, (QList<ScriptedSeam::Box>{{u"Cheater"_s, u"Cheater"_s}}));
        QVERIFY(m_fx.irc->lines().isEmpty());
        QVERIFY(engine().boardEnabled());
        // The player picks another cell with the keypad: the top left.
        key(Qt::Key_7, Qt::KeypadModifier);
        QCOMPARE(m_fx.irc->lines(), moveLines(u"TSL"_s));
        QCOMPARE(window().cells()[TSL]->text(), u"O"_s);
    }

    void keysOnAWaitingBoardPlayNothing_data()
    {
        QTest::addColumn<bool>("session");
        QTest::newRow("no session") << false;
        QTest::newRow("waiting for the peer's first move") << true;
    }
    void keysOnAWaitingBoardPlayNothing()
    {
        QFETCH(bool, session);
        if (session) {
            openSessionWithBob();
            window().menus().MNU_NEWGAME->trigger();
            m_fx.irc->clearLines();
        }
        toTheBoard();
        key(Qt::Key_Return);
        key(Qt::Key_Space);
        key(Qt::Key_5, Qt::KeypadModifier);
        QVERIFY(m_fx.irc->lines().isEmpty());
        for (QLabel *c : window().cells())
            QCOMPARE(c->text(), QString());
        QVERIFY(m_fx.seam->boxes.isEmpty());
        QCOMPARE(focusName(), u"MSC"_s);
    }

    void aHeldKeyPlaysOnce()
    {
        openSessionWithBob();
        window().menus().MNU_NEWGAME->trigger();
        peerMove(MSC);
        m_fx.irc->clearLines();
        toTheBoard();
        window().boardFocus().focusCell(MSC);
        // Held down on the taken cell: the first press says "Cheater", its repeats do nothing.
        QTest::keyPress(focus(), Qt::Key_Return);
        for (int i = 0; i < 3; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, u"\r"_s, true);
            QApplication::sendEvent(focus(), &repeat);
        }
        QTest::keyRelease(focus(), Qt::Key_Return);
        QCOMPARE(m_fx.seam->boxes.size(), 1);
        QVERIFY(m_fx.irc->lines().isEmpty());
    }

    // ---- The focus while lines come in

    void aChatLineLeavesTheFocusOnTheBoard_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("on the board: it stays") << u"BSC"_s << u"BSC"_s;
        QTest::newRow("on Done: CHATSEND, as always") << u"btnDONE"_s << u"CHATSEND"_s;
        QTest::newRow("in CHATLOG: CHATSEND") << u"CHATLOG"_s << u"CHATSEND"_s;
    }
    void aChatLineLeavesTheFocusOnTheBoard()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        openSessionWithBob();
        window().CHATLOG()->setPlainText(u"a long\ntranscript\nthat\nscrolls\n\n\n\n\n\n\n"_s);
        if (before == u"BSC"_s) {
            toTheBoard();
            window().boardFocus().focusCell(BSC);
        } else {
            window().findChild<QWidget *>(before)->setFocus(Qt::TabFocusReason);
        }
        QCOMPARE(focusName(), before);
        deliver(kPeer, u"MESSAGE"_s, u"your move"_s);
        QCOMPARE(focusName(), after);
        QVERIFY(window().CHATLOG()->toPlainText().endsWith(u"bob> your move \n"_s));
        // The line is in view either way: the transcript's caret is at its end.
        QCOMPARE(window().CHATLOG()->textCursor().position(),
                 window().CHATLOG()->document()->characterCount() - 1);
    }

    // ---- Menu and Done

    void altMOpensTheMenuUnderTheButton_data()
    {
        QTest::addColumn<bool>("boardOnly");
        QTest::addColumn<bool>("inSession");
        QTest::addColumn<QString>("firstActive");
        QTest::newRow("full layout, idle") << false << false << u"MNU_NEWSESSION"_s;
        QTest::newRow("full layout, in a session: New Session is disabled")
            << false << true << u"MNU_ENDSESSION"_s;
        QTest::newRow("board only: under the menu bar") << true << false << u"MNU_NEWSESSION"_s;
    }
    void altMOpensTheMenuUnderTheButton()
    {
        QFETCH(bool, boardOnly);
        QFETCH(bool, inSession);
        QFETCH(QString, firstActive);
        if (inSession)
            openSessionWithBob();
        if (boardOnly)
            window().enterBoardOnlyLayout();
        QCursor::setPos(QPoint(700, 600)); // far from every place the menu may open at
        window().CHATSEND()->setFocus(Qt::OtherFocusReason);
        key(Qt::Key_M, Qt::AltModifier);
        QMenu *menu = window().menus().MNU_MENU;
        QTRY_VERIFY(menu->isVisible());
        const QPoint expected =
            boardOnly
                ? window().mapToGlobal(QPoint(0, window().menuBar()->geometry().bottom() + 1))
                : window().btnOPTIONS()->mapToGlobal(QPoint(0, window().btnOPTIONS()->height()));
        QCOMPARE(menu->pos(), expected);
        QCOMPARE(menu->activeAction()->objectName(), firstActive);
        // The letter went nowhere: the shortcut took it.
        QCOMPARE(window().CHATSEND()->text(), QString());
        // Down and Return choose from there: Show Score's box in a session, View Log's window
        // otherwise.
        if (inSession) {
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
            QCOMPARE(m_fx.seam->boxes.size(), 1);
            QCOMPARE(m_fx.seam->boxes.first().title, u"Score:"_s);
        } else {
            menu->close();
        }
        QVERIFY(!m_fx.seam->endStatus);
    }

    void spaceOnMenuOpensItUnderTheButton()
    {
        window().btnOPTIONS()->setFocus(Qt::TabFocusReason);
        QCursor::setPos(QPoint(700, 600));
        key(Qt::Key_Space);
        QMenu *menu = window().menus().MNU_MENU;
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(menu->pos(),
                 window().btnOPTIONS()->mapToGlobal(QPoint(0, window().btnOPTIONS()->height())));
        menu->close();
        // A click after it still opens at the mouse.
        const QPoint mouse(300, 250);
        QCursor::setPos(mouse);
        QTest::mouseClick(window().btnOPTIONS(), Qt::LeftButton);
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(menu->pos(), mouse);
        menu->close();
    }

    void altDPressesDone()
    {
        openSessionWithBob();
        window().CHATSEND()->setFocus(Qt::OtherFocusReason);
        key(Qt::Key_D, Qt::AltModifier);
        QCOMPARE(m_fx.seam->endStatus, std::optional<int>(0));
        QVERIFY(m_fx.irc->lines().contains(u"/ctcp bob GRK ENDS"_s));
        QCOMPARE(m_fx.irc->lines().last(), u"/%grwdoor = closed"_s);
        QCOMPARE(window().CHATSEND()->text(), QString());
        // The captions stay as they were: nothing underlined.
        QCOMPARE(window().btnDONE()->text(), u"Done"_s);
        QCOMPARE(window().btnOPTIONS()->text(), u"Menu"_s);
    }

    // ---- Whose turn it is: the board's sentence, tooltip and cursor

    void theSentenceFollowsAWholeSession()
    {
        // What a screen reader is sent: the board's name changes once per step, never through
        // a half-made state (tests/a11y reads it off the real accessibility bus).
        QWidget *board = window().frameBOARD();
        QSignalSpy published(&window().boardStatus(), &BoardStatus::changed);
        const auto nameChanges = [&published] { return int(published.size()); };
        waitSentence(u"No session: choose New Session from Menu."_s);
        QCOMPARE(board->cursor().shape(), Qt::ArrowCursor);

        requestSession(kPeer);
        waitSentence(u"Asking bob for a session."_s);
        deliver(kPeer, u"ACCEPTS"_s, kPeer);
        waitSentence(u"No game yet: choose New Game."_s);

        int changes = nameChanges();
        peerStart();
        waitSentence(u"Your move: you play X."_s);
        QCOMPARE(board->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(nameChanges(), changes + 1);
        const auto step = [&](bool own, int c, const QString &sentence) {
            const int before = nameChanges();
            if (own)
                QTest::mouseClick(cell(c), Qt::LeftButton);
            else
                peerMove(c);
            waitSentence(sentence);
            QCOMPARE(nameChanges(), before + 1);
        };
        step(true, TSL, u"Waiting for bob to move."_s);
        QCOMPARE(board->cursor().shape(), Qt::ArrowCursor);
        step(false, MSC, u"Your move: you play X."_s);
        step(true, TSC, u"Waiting for bob to move."_s);
        step(false, BSC, u"Your move: you play X."_s);
        // The winning move: the outcome box is open while the sentence says so.
        QString whileOpen;
        m_fx.seam->onNextMessage([&](const ScriptedSeam::Box &) {
            QCoreApplication::processEvents();
            whileOpen = board->accessibleName();
        });
        step(true, TSR, u"You won: choose New Game to play again."_s);
        QCOMPARE(whileOpen, u"You won: choose New Game to play again."_s);

        window().menus().MNU_NEWGAME->trigger();
        waitSentence(u"Waiting for bob to move."_s);
        step(false, TSL, u"Your move: you play O."_s);
        step(true, MSL, u"Waiting for bob to move."_s);
        step(false, TSC, u"Your move: you play O."_s);
        step(true, MSC, u"Waiting for bob to move."_s);
        step(false, TSR, u"bob won: choose New Game to play again."_s);

        peerStart();
        waitSentence(u"Your move: you play X."_s);
        // X O X / X O O / O X X: a draw on the last cell.
        const std::pair<bool, int> draw[] = {{true, TSL}, {false, TSC}, {true, TSR}, {false, MSC},
                                             {true, MSL}, {false, MSR}, {true, BSC}, {false, BSL}};
        for (const auto &[own, c] : draw)
            step(own, c, own ? u"Waiting for bob to move."_s : u"Your move: you play X."_s);
        step(true, BSR, u"A draw: choose New Game to play again."_s);

        // The session ends in the middle of the next game.
        peerStart();
        step(true, MSC, u"Waiting for bob to move."_s);
        deliver(kPeer, u"ENDS"_s, kPeer);
        waitSentence(u"The session ended during the game."_s);
        QCOMPARE(board->cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(m_fx.seam->boxes.size(), 3);
    }

    void waitingForNobodyWhenTheNickIsEmpty()
    {
        // OK on an empty box asks nobody, and New Game then waits for "the other player".
        requestSession(QString());
        waitSentence(u"Asking for a session."_s);
        window().menus().MNU_NEWGAME->trigger();
        waitSentence(u"Waiting for the other player to move."_s);
    }

    void aNewSessionAfterOneThatEndedMidGame()
    {
        openSessionWithBob();
        peerStart();
        QTest::mouseClick(cell(MSC), Qt::LeftButton);
        deliver(kPeer, u"ENDS"_s, kPeer);
        waitSentence(u"The session ended during the game."_s);
        // Its marks stay on the board, but nobody waits in that game any more.
        requestSession(u"carol"_s);
        waitSentence(u"Asking carol for a session."_s);
        deliver(u"carol"_s, u"ACCEPTS"_s, u"carol"_s);
        waitSentence(u"No game yet: choose New Game."_s);
        QCOMPARE(window().cells()[MSC]->text(), u"X"_s);
        window().menus().MNU_NEWGAME->trigger();
        waitSentence(u"Waiting for carol to move."_s);
    }

    // ---- What the eye sees

    void theFocusMarkContrastsWithTheBoard_data()
    {
        QTest::addColumn<int>("background");
        QTest::addColumn<int>("marks");
        QTest::addColumn<QColor>("outline");
        QTest::newRow("the designed grey") << -1 << -1 << QColor(Qt::black);
        QTest::newRow("navy background") << 3 << 14 << QColor(Qt::white);
        QTest::newRow("yellow background, yellow marks") << 14 << 14 << QColor(Qt::black);
        QTest::newRow("black background, black marks") << 0 << 0 << QColor(Qt::white);
    }
    void theFocusMarkContrastsWithTheBoard()
    {
        QFETCH(int, background);
        QFETCH(int, marks);
        QFETCH(QColor, outline);
        using appearance::ColorSetting;
        if (background >= 0)
            appearance::ApplyPaletteColor(&window(), ColorSetting::Back,
                                          appearance::paletteColor(background));
        if (marks >= 0)
            appearance::ApplyPaletteColor(&window(), ColorSetting::Mark,
                                          appearance::paletteColor(marks));
        QWidget *c = cell(MSC);
        const QRect place(c->mapTo(window().frameBOARD(), QPoint(0, 0)), c->size());
        const int inset = CellLabel::kMarkInset;
        const auto outlinePixels = [&] {
            const QImage image = window().frameBOARD()->grab().toImage();
            const QRect r = place.adjusted(inset, inset, -inset, -inset);
            return QList<QColor>{image.pixelColor(r.center().x(), r.top()),
                                 image.pixelColor(r.center().x(), r.bottom()),
                                 image.pixelColor(r.left(), r.center().y()),
                                 image.pixelColor(r.right(), r.center().y())};
        };
        // Without the focus the board shows none.
        for (const QColor &pixel : outlinePixels())
            QVERIFY(pixel != outline);
        toTheBoard();
        window().boardFocus().focusCell(MSC);
        for (const QColor &pixel : outlinePixels())
            QCOMPARE(pixel, outline);
        // A mouse click on another cell moves no focus, and so no mark.
        openSessionWithBob();
        peerStart();
        QTest::mouseClick(cell(TSL), Qt::LeftButton);
        QCOMPARE(focusName(), u"MSC"_s);
    }

    void theWaitingBoardLooksAsADisabledFrameDid_data()
    {
        QTest::addColumn<bool>("takesMoves");
        QTest::newRow("waiting: as a disabled frame") << false;
        QTest::newRow("own move: as an enabled frame") << true;
    }
    void theWaitingBoardLooksAsADisabledFrameDid()
    {
        QFETCH(bool, takesMoves);
        // Stand-alone frames with the board's title and size, a mark in a cell, and the
        // caption's colour left to the style, against a plain group box and label that are
        // disabled as the board used to be: a disabled frame's caption and a disabled label's
        // text are drawn their own way.
        QWidget host;
        host.resize(240, 200);
        BoardFrame board(u"Board Window"_s, &host);
        QGroupBox plain(u"Board Window"_s, &host);
        CellLabel mark(TSL, &board);
        QLabel plainMark(&plain);
        for (QGroupBox *frame : {static_cast<QGroupBox *>(&board), &plain})
            frame->setGeometry(0, 0, 225, 193);
        QFont markFont(u"Times New Roman"_s, 36, QFont::Bold);
        for (QLabel *label : {static_cast<QLabel *>(&mark), &plainMark}) {
            label->setGeometry(16, 16, 65, 55);
            label->setAlignment(Qt::AlignCenter);
            label->setFont(markFont);
            label->setText(u"X"_s);
        }
        board.setTakesMoves(takesMoves);
        plain.setEnabled(takesMoves);
        QVERIFY(board.isEnabled());
        QVERIFY(mark.isEnabled());
        QCOMPARE(board.grab().toImage(), plain.grab().toImage());
    }

    // ---- A palette window by keyboard

    void aSwatchIsChosenByKeyboard()
    {
        window().menus().MNU_BKCOLOR->trigger();
        appearance::PaletteWindow *palette =
            window().colorPalettes().window(appearance::ColorSetting::Back);
        QVERIFY(palette);
        QVERIFY(QTest::qWaitForWindowActive(palette));
        QCOMPARE(focusName(), u"CLR1"_s);
        for (int k = 1; k <= appearance::kPaletteSize; ++k)
            QCOMPARE(palette->swatch(k)->accessibleName(), appearance::paletteColorName(k - 1));
        QCOMPARE(palette->swatch(10)->accessibleName(), u"red"_s);
        // Left wraps to CLR8, Down goes to the row below, Down again back to the top row.
        key(Qt::Key_Left);
        QCOMPARE(focusName(), u"CLR8"_s);
        key(Qt::Key_Down);
        QCOMPARE(focusName(), u"CLR16"_s);
        key(Qt::Key_Right);
        key(Qt::Key_Right);
        QCOMPARE(focusName(), u"CLR10"_s);
        key(Qt::Key_Return);
        QCOMPARE(window().settings().BackColorIndex, qint16(9));
        QCOMPARE(window().frameBOARD()->palette().color(QPalette::Window), QColor(255, 0, 0));
        QTRY_VERIFY(!window().colorPalettes().window(appearance::ColorSetting::Back));
    }
};

GRIDWICK_TEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
