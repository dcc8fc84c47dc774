// The game in a real main window against the stand-in IRC client: the board's three states,
// the local move and its two lines, New Game, START and the peer's moves, the outcome boxes
// and the score, and messages dispatched while an outcome box is open.
#include "app/main_window.h"
#include "appearance/apply_colors.h"
#include "game/board.h"
#include "game/game_engine.h"
#include "session/session_dialogs.h"
#include "session/session_lifecycle.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace game;

namespace {

// The two nicks in play for most tests. init() opens a session between them, after which a test
// drives the engine through clicks, menu actions and delivered messages, and reads back the
// labels, the engine's board, the sent lines and the opened boxes. The box texts below spell both
// nicks out, so a change here must be made there too.
const QString kOwn = u"alice"_s;
const QString kPeer = u"bob"_s;

// A game message leaves as two lines, the key first and the data second. The second argument is
// any GAME data, so START is expected through the same helper as a cell name.
QStringList moveLines(const QString &peer, const QString &cell)
{
    return {u"/ctcp "_s + peer + u" GRK GAME"_s, u"/ctcp "_s + peer + u" GRD "_s + cell};
}

// The own score comes first whoever won. The line break is \r\n, and the comparison is exact.
QString winBox(int own, int peer)
{
    return u"You Won!!!\r\nalice: "_s + QString::number(own) + u" bob: "_s + QString::number(peer);
}
QString lossBox(int own, int peer)
{
    return u"You Lost\r\nalice: "_s + QString::number(own) + u" bob: "_s + QString::number(peer);
}
QString drawBox(int own, int peer)
{
    return u"Draw\r\nalice: "_s + QString::number(own) + u" bob: "_s + QString::number(peer);
}
// A draw has a title of its own; win and loss boxes are titled "Score:" like the Show Score box.
const QString kDrawTitle = u"This Game Was A Draw!!!"_s;

// One move of a game: this side's click, or the peer's cell arriving.
struct Move
{
    // True for a click in this window, false for a cell name delivered from the peer; play() picks
    // the path by it.
    bool own;
    int cell;
};
using Moves = QList<Move>;

} // namespace

// Lets a list of moves be a test column. QList<int> needs no such line, since Qt already knows
// int.
Q_DECLARE_METATYPE(Moves)

class TestGame : public QObject
{
    Q_OBJECT
private:
    // Shared by every test but rebuilt around each one: init() and cleanup() run for each test
    // function and for each of its data rows.
    testsupport::WindowFixture m_fx;

    // These accessors go through m_fx.window on each call because some tests reset the window and
    // build another; a reference kept across that would dangle.
    MainWindow &window() { return *m_fx.window; }
    SessionState &state() { return m_fx.window->sessionState(); }
    GameEngine &engine() { return m_fx.window->game(); }
    ReceiveBuffers &buffers() { return m_fx.window->receiveBuffers(); }

    // The last argument is the number of the receive buffer the message lands in. A failing
    // QVERIFY here leaves this helper alone: the failure is recorded, but the calling test runs
    // on.
    void deliver(const QString &nick, const QString &key, const QString &data, int n = 1)
    {
        QVERIFY(m_fx.deliver(nick, key, data, n));
    }
    void peerMove(int cell, int n = 1) { deliver(kPeer, u"GAME"_s, cellName(cell), n); }
    void peerStart(int n = 1) { deliver(kPeer, u"GAME"_s, u"START"_s, n); }
    // A real mouse event to the cell's label, so the whole way from the widget to the engine is
    // covered.
    void click(int cell) { QTest::mouseClick(window().cells()[size_t(cell)], Qt::LeftButton); }
    void newGame() { window().menus().MNU_NEWGAME->trigger(); }

    // The texts of the labels in cell order, so a cell constant works as an index into the list.
    QStringList captions() const
    {
        QStringList out;
        for (QLabel *cell : m_fx.window->cells())
            out << cell->text();
        return out;
    }
    // Builds the expected list from the marked cells alone: {{TSC, "X"}} gives "X" at index TSC
    // and empty strings elsewhere.
    static QStringList captionsOf(std::initializer_list<std::pair<int, const char *>> marks)
    {
        // The size constructor makes kCellCount null strings. A null QString equals an empty one,
        // so a bare QStringList(kCellCount) serves throughout as the empty board.
        QStringList out(kCellCount);
        for (const auto &[cell, mark] : marks)
            out[cell] = QLatin1String(mark);
        return out;
    }
    bool boardEnabled() const { return m_fx.window->frameBOARD()->takesMoves(); }
    // isVisible() is also false while a parent window is hidden, so this depends on makeWindow()
    // having shown the window.
    bool bannerShown() const { return m_fx.window->frameGOVER()->isVisible(); }

    // The view follows the engine.
    void checkViewFollowsEngine()
    {
        // Compares what the widgets show with what the engine holds. Tests call it last, after
        // their own expectations, to catch a state that changed in one place and not the other.
        QCOMPARE(boardEnabled(), engine().boardEnabled());
        QCOMPARE(bannerShown(), engine().gameOverShown());
        for (int cell = 0; cell < kCellCount; ++cell)
            QCOMPARE(captions()[cell], engine().caption(cell));
    }

    // Moves are made strictly in list order, and nothing here verifies whose turn it is. A list
    // that breaks the turns has moves refused, and the expected end of the game does not come.
    void play(const Moves &moves)
    {
        for (const Move &m : moves) {
            if (m.own)
                click(m.cell);
            else
                peerMove(m.cell);
        }
    }

    void openSessionWithBob() { openSessionWith(kPeer); }
    // Goes through the user's path: the menu opens the request dialog, the nick is typed and
    // confirmed, and the peer's ACCEPTS opens the session.
    void openSessionWith(const QString &peer)
    {
        // The handler has to be registered before the menu action is triggered, because the dialog
        // opens inside that call.
        m_fx.seam->onNextModal([peer](QDialog &d) {
            auto *dialog = qobject_cast<RequestDialog *>(&d);
            QVERIFY(dialog);
            dialog->txtNICK()->setText(peer);
            QTest::mouseClick(dialog->btnOK(), Qt::LeftButton);
        });
        window().menus().MNU_NEWSESSION->trigger();
        deliver(peer, u"ACCEPTS"_s, peer);
        QVERIFY(state().SessionOpen());
        // Drops the lines the request produced, so that a test can compare the complete list of
        // lines with those of its own moves.
        m_fx.irc->clearLines();
    }

    // With false the own nick is never answered and stays empty, which the "OwnNick empty" rows
    // need.
    void makeWindow(bool knowOwnNick)
    {
        QVERIFY(m_fx.makeWindow());
        QVERIFY(m_fx.linkAndShow());
        if (knowOwnNick)
            QVERIFY(m_fx.answerOwnNick(kOwn, 2));
        m_fx.irc->clearLines();
    }

private Q_SLOTS:
    // Windows are closed and rebuilt between tests; by default Qt would quit the application when
    // the last one closes.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    // The order matters: the fixture first, then the window, then the session. Each test therefore
    // starts with an open session with bob, a known own nick, no recorded lines and no game.
    void init()
    {
        QVERIFY(m_fx.init(testsupport::WindowFixture::Irc::Standin));
        makeWindow(true);
        openSessionWithBob();
    }

    void cleanup() { m_fx.cleanup(); }

    // ---- The board's states

    void noGameAtStartup()
    {
        // The session opened by init() does not start a game by itself: the board stays closed
        // until a START or New Game.
        QVERIFY(!boardEnabled());
        QVERIFY(bannerShown());
        QCOMPARE(captions(), QStringList(kCellCount));
        QCOMPARE(engine().board(), BoardState{});
        QCOMPARE(engine().PlaysX(), kClear);
        checkViewFollowsEngine();
    }

    void clicksWithoutAGameDoNothing_data()
    {
        QTest::addColumn<bool>("afterAGame");
        QTest::newRow("before the first game") << false;
        QTest::newRow("after a finished game") << true;
    }
    // Clicks on a closed board must cause no box, no line and no mark, whether no game was played
    // yet or one has just been won.
    void clicksWithoutAGameDoNothing()
    {
        QFETCH(bool, afterAGame);
        if (afterAGame) {
            peerStart();
            // Takes the top row with TSL, TSC and TSR, so the game ends with one win box before
            // the clicks start.
            play({{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}, {true, TSR}});
            QCOMPARE(m_fx.seam->boxes.size(), 1);
            m_fx.irc->clearLines();
        }
        for (int cell = 0; cell < kCellCount; ++cell)
            click(cell);
        // A Show Score after the clicks: its box is the next one, nothing came before it.
        window().menus().MNU_SCORE->trigger();
        // After a finished game the list already holds its win box, hence 2; otherwise Show
        // Score's box is the first.
        QCOMPARE(m_fx.seam->boxes.size(), afterAGame ? 2 : 1);
        // "Score Board" is 11 characters long. The cut leaves out the scores, which differ between
        // the two rows.
        QCOMPARE(m_fx.seam->boxes.last().text.left(11), u"Score Board"_s);
        QVERIFY(m_fx.irc->lines().isEmpty());
        QCOMPARE(captions(), QStringList(kCellCount));
        QCOMPARE(engine().board(), BoardState{});
    }

    // The side that receives START plays X and moves first; the side that sent it plays O and
    // waits.
    void startReceiverPlaysXAtOnce()
    {
        peerStart(3);
        QVERIFY(boardEnabled());
        QVERIFY(!bannerShown());
        QCOMPARE(engine().PlaysX(), kSet);
        // A START that was acted on is cleared from its buffer. Messages that are not acted on
        // stay, as later tests show.
        QCOMPARE(buffers().nick(3), QString());
        QCOMPARE(buffers().key(3), QString());
        QCOMPARE(buffers().data(3), QString());
        // The counter is compared with its value just before the click, so earlier pauses do not
        // matter.
        const int pauses = m_fx.seam->pendingEventCalls;
        click(TSC);
        QCOMPARE(m_fx.irc->lines(), moveLines(kPeer, u"TSC"_s));
        // Back to back: nothing processed between or after the two lines.
        QCOMPARE(m_fx.seam->pendingEventCalls, pauses);
        QCOMPARE(captions(), captionsOf({{TSC, "X"}}));
        // An own move is recorded twice, as this side's cell and as a taken one; captions alone
        // would not show a missing flag.
        QCOMPARE(engine().board().OwnCells[TSC], kSet);
        QCOMPARE(engine().board().CellTaken[TSC], kSet);
        QVERIFY(!boardEnabled());
        QVERIFY(!bannerShown());
        QVERIFY(m_fx.seam->boxes.isEmpty());
        checkViewFollowsEngine();
    }

    // A cell keeps its left-button press and release: the frame around the board does costly
    // work on each, which would delay the move. Other buttons still reach it and move nothing.
    void aCellKeepsItsOwnClick()
    {
        // Stands as an event filter on the frame. Qt passes a mouse event on to the parent when
        // the child ignores it, so what is recorded here is what the cells let through.
        struct Recorder : QObject
        {
            QList<std::pair<QEvent::Type, Qt::MouseButton>> seen;
            bool eventFilter(QObject *, QEvent *event) override
            {
                if (event->type() == QEvent::MouseButtonPress ||
                    event->type() == QEvent::MouseButtonRelease)
                    seen.append({event->type(), static_cast<QMouseEvent *>(event)->button()});
                // False lets the event continue to the frame; the recorder watches without
                // changing the behaviour.
                return false;
            }
        } frame;
        window().frameBOARD()->installEventFilter(&frame);
        peerStart();
        // It is this side's turn and MSC is free, so a left click here would have been a move. The
        // right click reaches the frame and sends nothing.
        QTest::mouseClick(window().cells()[MSC], Qt::RightButton);
        QCOMPARE(frame.seen, (QList<std::pair<QEvent::Type, Qt::MouseButton>>{
                                 {QEvent::MouseButtonPress, Qt::RightButton},
                                 {QEvent::MouseButtonRelease, Qt::RightButton}}));
        QVERIFY(m_fx.irc->lines().isEmpty());
        frame.seen.clear();
        click(TSC);
        QCOMPARE(m_fx.irc->lines(), moveLines(kPeer, u"TSC"_s));
        // The move went out, yet the frame saw neither the press nor the release.
        QCOMPARE(frame.seen, (QList<std::pair<QEvent::Type, Qt::MouseButton>>{}));
        window().frameBOARD()->removeEventFilter(&frame);
    }

    void newGameSidePlaysOAndWaits()
    {
        const int pauses = m_fx.seam->pendingEventCalls;
        newGame();
        QCOMPARE(m_fx.irc->lines(), moveLines(kPeer, u"START"_s));
        // New Game pauses once after each of its two lines, unlike a move, which sends both
        // without a pause. Tests further down hook into these two pauses to let messages arrive in
        // between.
        QCOMPARE(m_fx.seam->pendingEventCalls, pauses + 2);
        QVERIFY(!boardEnabled());
        QVERIFY(!bannerShown());
        QCOMPARE(engine().PlaysX(), kClear);
        // This side waits for the opening move, so the click adds nothing to the two START lines.
        click(MSC);
        QCOMPARE(m_fx.irc->lines().size(), 2);
        peerMove(TSL);
        QCOMPARE(captions(), captionsOf({{TSL, "X"}}));
        QVERIFY(boardEnabled());
        click(MSC);
        QCOMPARE(captions(), captionsOf({{TSL, "X"}, {MSC, "O"}}));
        // The first two lines are still those of START, so mid(2) leaves the lines of this move.
        QCOMPARE(m_fx.irc->lines().mid(2), moveLines(kPeer, u"MSC"_s));
        QVERIFY(!boardEnabled());
        checkViewFollowsEngine();
    }

    // New Game waits for the peer's first move whenever it is chosen: on this side's own
    // turn too, or both sides could move at once and the boards split.
    void newGameOnOwnTurnWaitsForThePeer()
    {
        // This side first plays X and, after one move each, has the turn again. New Game must take
        // both away: the letter becomes O and the board closes.
        peerStart();
        click(TSL);
        peerMove(MSC);
        QVERIFY(boardEnabled());
        newGame();
        QVERIFY(!boardEnabled());
        QCOMPARE(captions(), QStringList(kCellCount));
        QCOMPARE(engine().board(), BoardState{});
        QCOMPARE(engine().PlaysX(), kClear);
        m_fx.irc->clearLines();
        // A click before the peer's first move must not send anything, or the peer would receive a
        // move it does not expect.
        click(BSR);
        QVERIFY(m_fx.irc->lines().isEmpty());
        peerMove(BSR);
        QCOMPARE(captions(), captionsOf({{BSR, "X"}}));
        QVERIFY(boardEnabled());
        click(MSC);
        QCOMPARE(captions(), captionsOf({{BSR, "X"}, {MSC, "O"}}));
        checkViewFollowsEngine();
    }

    // ---- A START after this side's own: the crossing rule, one window

    // A quick peer answers START within New Game's pause after its data line: that first move
    // stays on the board, in the peer's letter, and this side has its turn.
    void aFirstMoveDuringNewGameStays()
    {
        openSessionWithBob();
        // Handlers are used up one per pause. The empty one takes the pause after the key line, so
        // the peer's move arrives in the second, after the data line.
        m_fx.seam->onNextPendingEvents([] {});
        m_fx.seam->onNextPendingEvents([&] { peerMove(TSL, 2); });
        newGame();
        QCOMPARE(m_fx.irc->lines(), moveLines(kPeer, u"START"_s));
        QCOMPARE(captions()[TSL], u"X"_s);
        // Had New Game set up its game after the pauses, it would have wiped this move and closed
        // the board again.
        QVERIFY(boardEnabled());
        QCOMPARE(engine().PlaysX(), kClear);
        QVERIFY(!bannerShown());
        checkViewFollowsEngine();
    }

    // When both sides send START, the nicks decide who waits. "aaron" sorts before "alice" because
    // "a" comes before "l" in the second place, so this side has the higher nick and stays O with
    // a closed board. Under the plain rule the receiver of START plays X and has the turn, so both
    // flags are true.
    void startAfterOwnNewGame_data()
    {
        // Says when the peer's START arrives: in the first or second pause of New Game, directly
        // after it, after a move each, or after a new session.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ownNickKnown");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("playsX");
        // This side is "alice", the peer "aaron": the higher nick waits as "O" on a crossing.
        QTest::newRow("New Game, then the peer's START") << u"after"_s << true << false << false;
        QTest::newRow("the peer's START between New Game's lines")
            << u"pause1"_s << true << false << false;
        QTest::newRow("the peer's START after New Game's data line")
            << u"pause2"_s << true << false << false;
        QTest::newRow("a move between: the plain rule") << u"move"_s << true << true << true;
        QTest::newRow("the session changed between: the plain rule")
            << u"session"_s << true << true << true;
        // With no own nick there is nothing to compare, so a crossing cannot be settled and the
        // START counts like any other.
        QTest::newRow("OwnNick empty: the plain rule") << u"after"_s << false << true << true;
        // New Game set its game up before its lines: the START handled between them stands.
        QTest::newRow("OwnNick empty, START between the lines: the plain rule")
            << u"pause1"_s << false << true << true;
    }
    void startAfterOwnNewGame()
    {
        QFETCH(QString, path);
        QFETCH(bool, ownNickKnown);
        QFETCH(bool, enabled);
        QFETCH(bool, playsX);
        // init() has already made a window with bob as the peer; it is replaced because the own
        // nick may have to stay empty and the peer here is aaron.
        m_fx.window.reset();
        makeWindow(ownNickKnown);
        openSessionWith(u"aaron"_s);
        auto start = [&] { deliver(u"aaron"_s, u"GAME"_s, u"START"_s, 3); };
        if (path == u"pause1"_s) {
            m_fx.seam->onNextPendingEvents(start);
            newGame();
        } else if (path == u"pause2"_s) {
            // Uses up the first pause, so that START arrives in the second.
            m_fx.seam->onNextPendingEvents([] {});
            m_fx.seam->onNextPendingEvents(start);
            newGame();
        } else {
            newGame();
            QCOMPARE(m_fx.irc->lines(), moveLines(u"aaron"_s, u"START"_s));
            if (path == u"move"_s) {
                // One move from each side shows that the peer had taken up this side's START. The
                // next START is therefore a fresh one and no longer a crossing.
                deliver(u"aaron"_s, u"GAME"_s, u"TSL"_s);
                click(MSC);
            } else if (path == u"session"_s) {
                // The earlier START belonged to the session that ended here, so it must not count
                // against a START in the new one.
                deliver(u"aaron"_s, u"ENDS"_s, u"aaron"_s);
                openSessionWith(u"aaron"_s);
            }
            start();
        }
        // A START handled inside the pauses must neither stop the second line nor cause further
        // ones. The other paths compared their lines right after New Game.
        if (path.startsWith(u"pause"_s))
            QCOMPARE(m_fx.irc->lines(), moveLines(u"aaron"_s, u"START"_s));
        QCOMPARE(boardEnabled(), enabled);
        QCOMPARE(engine().PlaysX(), playsX ? kSet : kClear);
        QVERIFY(!bannerShown());
        QCOMPARE(captions(), QStringList(kCellCount));
        // The START is used up in both cases, also when the crossing rule leaves this side
        // waiting.
        QCOMPARE(buffers().data(3), QString());
        checkViewFollowsEngine();
    }

    void outcomeChecksPerMessage_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<int>("checks");
        // START: only the nested run of its clearing; a move: the nested and the outer run;
        // anything else: the outer run alone, the buffer kept.
        QTest::newRow("START") << u"START"_s << 1;
        QTest::newRow("a cell") << u"BSC"_s << 2;
        QTest::newRow("other data") << u"XYZ"_s << 1;
    }
    void outcomeChecksPerMessage()
    {
        QFETCH(QString, data);
        QFETCH(int, checks);
        // Puts the turn with the peer, so that the cell row is an accepted move. A refused one
        // would stay in its buffer and give a different count.
        newGame();
        int seen = 0;
        InboundRoutes &routes = window().dispatcher().routes();
        // The original is copied before the route is replaced. The wrapper calls this copy;
        // calling through the route itself would recurse without end.
        const std::function<void()> check = routes.CheckLossOrDraw;
        routes.CheckLossOrDraw = [&seen, check] {
            ++seen;
            check();
        };
        deliver(kPeer, u"GAME"_s, data);
        QCOMPARE(seen, checks);
    }

    void marksKeepTheMarkColour()
    {
        // The mark colour set before a game reaches every mark placed afterwards, on an
        // enabled and on a disabled board alike.
        const QColor red = appearance::paletteColor(12);
        // Set before the game, while no cell carries a mark, so the colour has to survive each
        // later change of caption.
        appearance::ApplyPaletteColor(&window(), appearance::ColorSetting::Mark, red);
        peerStart();
        click(TSL);
        peerMove(MSC);
        for (int cell : {TSL, MSC}) {
            const QPalette palette = window().cells()[size_t(cell)]->palette();
            // Qt keeps separate colours for enabled and disabled widgets. The board is closed
            // during the peer's turn, so a colour set for the active group alone would vanish
            // after each own move.
            QCOMPARE(palette.color(QPalette::Active, QPalette::WindowText), red);
            QCOMPARE(palette.color(QPalette::Disabled, QPalette::WindowText), red);
        }
        click(BSR);
        QVERIFY(!boardEnabled());
        QCOMPARE(window().cells()[BSR]->palette().color(QPalette::Disabled, QPalette::WindowText),
                 red);
    }

    // ---- Cheater

    void cheaterOnATakenCell_data()
    {
        QTest::addColumn<bool>("ownLetter");
        QTest::newRow("on this side's letter") << true;
        QTest::newRow("on the other player's letter") << false;
    }
    // The box appears for a taken cell on the own turn, whichever side holds it. The click costs
    // nothing: the turn stays here and no line goes out.
    void cheaterOnATakenCell()
    {
        QFETCH(bool, ownLetter);
        peerStart();
        click(TSL);
        // Now X holds TSL, O holds MSC, and the turn is this side's again.
        peerMove(MSC);
        m_fx.irc->clearLines();
        const BoardState before = engine().board();
        const QStringList captionsBefore = captions();
        click(ownLetter ? TSL : MSC);
        QCOMPARE(m_fx.seam->boxes, (QList<ScriptedSeam::Box>{{u"Cheater"_s, u"Cheater"_s}}));
        QVERIFY(m_fx.irc->lines().isEmpty());
        QCOMPARE(engine().board(), before);
        QCOMPARE(captions(), captionsBefore);
        QVERIFY(boardEnabled());
        // Another cell is still taken up.
        click(BSR);
        QCOMPARE(m_fx.irc->lines(), moveLines(kPeer, u"BSR"_s));
        QCOMPARE(captions()[BSR], u"X"_s);
    }

    // ---- Received GAME messages

    void otherDataIsIgnoredAndKept_data()
    {
        QTest::addColumn<QString>("data");
        QTest::newRow("start") << u"start"_s;
        QTest::newRow("TSC with a trailing blank") << u"TSC "_s;
        QTest::newRow("tsc") << u"tsc"_s;
        QTest::newRow("START with a trailing blank") << u"START "_s;
        QTest::newRow("empty") << QString();
    }
    void otherDataIsIgnoredAndKept()
    {
        QFETCH(QString, data);
        peerStart();
        // After this move the peer has the turn and TSC is free, so a plain "TSC" would be
        // accepted. The rows built on it fail by their spelling alone.
        click(TSL);
        const BoardState before = engine().board();
        const QStringList captionsBefore = captions();
        m_fx.irc->clearLines();
        deliver(kPeer, u"GAME"_s, data, 4);
        // The nick, key and data all remain in the buffer, in contrast to a handled message, whose
        // buffer is emptied.
        QCOMPARE(buffers().nick(4), kPeer);
        QCOMPARE(buffers().key(4), u"GAME"_s);
        QCOMPARE(buffers().data(4), data);
        QCOMPARE(engine().board(), before);
        QCOMPARE(captions(), captionsBefore);
        QVERIFY(!boardEnabled());
        QCOMPARE(engine().PlaysX(), kSet);
        QVERIFY(m_fx.seam->boxes.isEmpty());
        QVERIFY(m_fx.irc->lines().isEmpty());
    }

    void gameFromAnotherNickChangesNothing()
    {
        deliver(u"carol"_s, u"GAME"_s, u"START"_s);
        // The nick is compared with case: "Bob" is not the partner "bob".
        deliver(u"Bob"_s, u"GAME"_s, u"START"_s, 2);
        QVERIFY(!boardEnabled());
        QVERIFY(bannerShown());
        QCOMPARE(buffers().data(1), u"START"_s);
        QCOMPARE(buffers().data(2), u"START"_s);
    }

    // A peer's move counts only in a running game, on the peer's turn, into a free cell;
    // otherwise nothing changes (no box, no count) and the message stays in its buffer.
    void aPeerMoveCountsOnlyOnItsTurnIntoAFreeCell_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<Moves>("moves");
        QTest::addColumn<QList<int>>("refused"); // the peer's cells, in order
        const Moves none;
        QTest::newRow("no game yet") << u"nothing"_s << none << QList<int>{MSC};
        // These three cells form the top row. If they were counted without a game, a loss would be
        // announced and scored.
        QTest::newRow("three in a row without a START")
            << u"nothing"_s << none << QList<int>{TSL, TSC, TSR};
        QTest::newRow("after a finished game")
            << u"START"_s
            << Moves{{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}, {true, TSR}}
            << QList<int>{MSL, MSR};
        QTest::newRow("on this side's turn, into a free cell")
            << u"START"_s << none << QList<int>{MSC};
        // New Game gives the peer the opening move; after TSL the turn is here, so a second cell
        // in a row is refused.
        QTest::newRow("on this side's turn, after its own New Game's first move")
            << u"New Game"_s << Moves{{false, TSL}} << QList<int>{MSC};
        // The turn is the peer's here, so the taken cell is the one reason to refuse.
        QTest::newRow("into this side's cell")
            << u"START"_s << Moves{{true, TSL}} << QList<int>{TSL};
        QTest::newRow("into its own cell")
            << u"START"_s << Moves{{true, TSL}, {false, MSC}, {true, BSR}} << QList<int>{MSC};
        QTest::newRow("out of turn into this side's cell")
            << u"START"_s << Moves{{true, TSL}, {false, MSC}} << QList<int>{TSL};
    }
    void aPeerMoveCountsOnlyOnItsTurnIntoAFreeCell()
    {
        QFETCH(QString, before);
        QFETCH(Moves, moves);
        QFETCH(QList<int>, refused);
        // Different scores other than zero make a reset, a swap or an added point visible.
        state().setOwnWins(2);
        state().setPeerWins(1);
        if (before == u"START"_s)
            peerStart();
        else if (before == u"New Game"_s)
            newGame();
        play(moves);
        // The finished-game row already has its win box, so the comparison is with this copy and
        // not with an empty list.
        const QList<ScriptedSeam::Box> boxes = m_fx.seam->boxes;
        const BoardState board = engine().board();
        const QStringList captionsBefore = captions();
        const bool enabled = boardEnabled();
        const bool banner = bannerShown();
        const qint16 ownWins = state().OwnWins(), peerWins = state().PeerWins();
        m_fx.irc->clearLines();
        for (int cell : refused) {
            // Buffer 2 keeps the refused messages apart from the moves of play(), which arrive in
            // buffer 1.
            peerMove(cell, 2);
            QCOMPARE(buffers().data(2), cellName(cell));
            QCOMPARE(buffers().nick(2), kPeer);
        }
        QCOMPARE(engine().board(), board);
        QCOMPARE(captions(), captionsBefore);
        QCOMPARE(boardEnabled(), enabled);
        QCOMPARE(bannerShown(), banner);
        QCOMPARE(m_fx.seam->boxes, boxes);
        QCOMPARE(state().OwnWins(), ownWins);
        QCOMPARE(state().PeerWins(), peerWins);
        QVERIFY(m_fx.irc->lines().isEmpty());
        checkViewFollowsEngine();
    }

    // A START in a running game drops it: nobody wins, nothing is counted, and this side changes
    // from O to X with the turn.
    void startMidGameEndsItWithoutABox()
    {
        state().setOwnWins(2);
        state().setPeerWins(1);
        newGame();
        peerMove(TSL);
        click(MSC);
        peerMove(TSC);
        peerStart();
        QCOMPARE(captions(), QStringList(kCellCount));
        QCOMPARE(engine().board(), BoardState{});
        QVERIFY(boardEnabled());
        QVERIFY(!bannerShown());
        QCOMPARE(engine().PlaysX(), kSet);
        // Show Score after it: the only box, with the score unchanged.
        window().menus().MNU_SCORE->trigger();
        QCOMPARE(m_fx.seam->boxes,
                 (QList<ScriptedSeam::Box>{{u"Score Board\r\nalice: 2 bob: 1"_s, u"Score:"_s}}));
    }

    void sessionEndingMidGameLeavesTheBoard_data()
    {
        QTest::addColumn<bool>("ownTurn");
        QTest::newRow("on this side's turn") << true;
        QTest::newRow("on the other player's turn") << false;
    }
    // The end of a session does not touch the board. If it was this side's turn, a click still
    // places a mark; otherwise the board stays closed.
    void sessionEndingMidGameLeavesTheBoard()
    {
        QFETCH(bool, ownTurn);
        peerStart();
        click(TSL);
        if (ownTurn)
            peerMove(MSC);
        const QStringList before = captions();
        const BoardState board = engine().board();
        deliver(kPeer, u"ENDS"_s, kPeer);
        QVERIFY(!state().SessionOpen());
        QCOMPARE(captions(), before);
        QCOMPARE(engine().board(), board);
        QCOMPARE(boardEnabled(), ownTurn);
        m_fx.irc->clearLines();
        click(BSR);
        if (ownTurn) {
            // With the session gone the peer's nick is empty, which leaves two blanks in a row:
            // "/ctcp " followed by " GRK GAME".
            QCOMPARE(m_fx.irc->lines(),
                     (QStringList{u"/ctcp "_s + u""_s + u" GRK GAME"_s, u"/ctcp  GRD BSR"_s}));
            QCOMPARE(captions()[BSR], u"X"_s);
        } else {
            window().menus().MNU_HELPNEW->trigger();
            // The Help box is the first one, so the click before it opened none.
            QCOMPARE(m_fx.seam->boxes.size(), 1);
            QVERIFY(m_fx.irc->lines().isEmpty());
        }
    }

    // ---- Outcomes

    // The whole move goes out before the outcome box opens: the other side gets the last
    // mark (and its own box) whether or not this side's box is ever closed.
    void aLastMoveGoesOutWholeBeforeItsBox_data()
    {
        QTest::addColumn<Moves>("moves");
        // Kept apart from the moves because the handler for the box has to be registered before
        // the final click.
        QTest::addColumn<int>("last");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("a win") << Moves{{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}}
                               << int(TSR) << winBox(1, 0) << u"Score:"_s;
        // X holds TSL, TSR, MSC and BSC when TSC is the ninth cell. It completes the top row and
        // the middle column, yet the game counts as a draw: a full board decides before a line
        // does.
        QTest::newRow("a draw") << Moves{{true, TSL}, {false, MSL}, {true, TSR}, {false, MSR},
                                         {true, MSC}, {false, BSL}, {true, BSC}, {false, BSR}}
                                << int(TSC) << drawBox(0, 0) << kDrawTitle;
    }
    void aLastMoveGoesOutWholeBeforeItsBox()
    {
        QFETCH(Moves, moves);
        QFETCH(int, last);
        QFETCH(QString, text);
        QFETCH(QString, title);
        peerStart();
        play(moves);
        m_fx.irc->clearLines();
        // The comparisons in the handler run only if a box opens. Without this flag the test would
        // pass them over in silence.
        bool checked = false;
        m_fx.seam->onNextMessage([&](const ScriptedSeam::Box &box) {
            checked = true;
            QCOMPARE(box.text, text);
            QCOMPARE(box.title, title);
            // Both lines have gone; the finished board is still shown, disabled, under the
            // banner, with the outcome counted.
            QCOMPARE(m_fx.irc->lines(), moveLines(kPeer, cellName(last)));
            QCOMPARE(captions()[last], u"X"_s);
            QVERIFY(!boardEnabled());
            QVERIFY(bannerShown());
            // The point is added before the box opens, since its text already shows the new score.
            QCOMPARE(state().OwnWins(), qint16(text.startsWith(u"You Won"_s) ? 1 : 0));
            QVERIFY(engine().outcomeBoxOpen());
        });
        click(last);
        QVERIFY(checked);
        QCOMPARE(m_fx.irc->lines(), moveLines(kPeer, cellName(last)));
        QCOMPARE(m_fx.seam->boxes.size(), 1);
        // The board is cleared once the box has been closed; inside the handler the last mark was
        // still there.
        QCOMPARE(captions(), QStringList(kCellCount));
        QCOMPARE(engine().board(), BoardState{});
        QVERIFY(!boardEnabled());
        QVERIFY(bannerShown());
        QVERIFY(!engine().outcomeBoxOpen());
        QCOMPARE(state().PeerWins(), qint16(0));
        checkViewFollowsEngine();
    }

    // Handling a peer's move runs the outcome check twice, once nested in the clearing of the
    // buffer and once after it. The loss must be announced and counted in one of them alone.
    void aLossIsDetectedOnceInTheNestedRun()
    {
        // Count the dispatcher's outcome checks around the engine's.
        int checks = 0;
        int boxAtCheck = 0;
        InboundRoutes &routes = window().dispatcher().routes();
        const std::function<void()> check = routes.CheckLossOrDraw;
        routes.CheckLossOrDraw = [&checks, check] {
            ++checks;
            check();
        };
        newGame();
        play({{false, TSL}, {true, MSC}, {false, TSC}, {true, BSC}});
        // Starts counting again, so that the numbers below concern the final move alone.
        checks = 0;
        m_fx.seam->onNextMessage([&](const ScriptedSeam::Box &box) {
            boxAtCheck = checks;
            QCOMPARE(box.text, lossBox(0, 1));
            QCOMPARE(box.title, u"Score:"_s);
            // The message is already cleared from its buffer when the box opens, so it cannot be
            // handled a second time while the box waits.
            QCOMPARE(buffers().key(1), QString());
            QCOMPARE(captions()[TSR], u"X"_s);
        });
        peerMove(TSR);
        // The nested run of the clearing finds it, the outer run's check finds the empty board.
        QCOMPARE(boxAtCheck, 1);
        QCOMPARE(checks, 2);
        QCOMPARE(m_fx.seam->boxes.size(), 1);
        QCOMPARE(state().PeerWins(), qint16(1));
        QCOMPARE(state().OwnWins(), qint16(0));
        QCOMPARE(captions(), QStringList(kCellCount));
        QVERIFY(!boardEnabled());
        QVERIFY(bannerShown());
    }

    void wholeGames_data()
    {
        QTest::addColumn<bool>("startedHere");
        QTest::addColumn<Moves>("moves");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        // As "X" after a START; then as "O" after New Game.
        QTest::newRow("holding TSL, TSC, MSL, taking BSL wins")
            << false << Moves{{true, TSL}, {false, TSR}, {true, TSC}, {false, MSC},
                              {true, MSL}, {false, BSR}, {true, BSL}}
            << winBox(1, 0) << u"Score:"_s;
        QTest::newRow("the ninth cell completing a line, taken here: a draw")
            << false << Moves{{true, TSL},  {false, MSL}, {true, TSR},  {false, MSR}, {true, MSC},
                              {false, BSL}, {true, BSC},  {false, BSR}, {true, TSC}}
            << drawBox(0, 0) << kDrawTitle;
        QTest::newRow("the ninth cell completing a line, taken there: a draw")
            << true << Moves{{false, TSL}, {true, MSL},  {false, TSR}, {true, MSR}, {false, MSC},
                             {true, BSL},  {false, BSC}, {true, BSR},  {false, TSC}}
            << drawBox(0, 0) << kDrawTitle;
        // The final board reads X X O, O O X, X O X: all nine cells are taken and no row, column
        // or diagonal is complete.
        QTest::newRow("a full board without a line, taken here")
            << false << Moves{{true, TSL},  {false, TSR}, {true, TSC},  {false, MSL}, {true, MSR},
                              {false, MSC}, {true, BSL},  {false, BSC}, {true, BSR}}
            << drawBox(0, 0) << kDrawTitle;
        // The peer's X holds TSR, MSC and BSL, the diagonal from the top right.
        QTest::newRow("a loss by the diagonal")
            << true << Moves{{false, TSR}, {true, TSL}, {false, MSC}, {true, TSC}, {false, BSL}}
            << lossBox(0, 1) << u"Score:"_s;
        QTest::newRow("a win as O by the middle row")
            << true << Moves{{false, TSL}, {true, MSL},  {false, TSC},
                             {true, MSC},  {false, BSR}, {true, MSR}}
            << winBox(1, 0) << u"Score:"_s;
    }
    // Plays each game move by move to its end and expects exactly one box, after the last move.
    void wholeGames()
    {
        QFETCH(bool, startedHere);
        QFETCH(Moves, moves);
        QFETCH(QString, text);
        QFETCH(QString, title);
        if (startedHere)
            newGame();
        else
            peerStart();
        for (int i = 0; i < moves.size(); ++i) {
            // No box may appear before the last move. value(0) yields an empty box when the list
            // is empty, so building the failure message does not go out of range.
            QVERIFY2(m_fx.seam->boxes.isEmpty(), qPrintable(m_fx.seam->boxes.value(0).text));
            play({moves[i]});
        }
        QCOMPARE(m_fx.seam->boxes, (QList<ScriptedSeam::Box>{{text, title}}));
        QCOMPARE(captions(), QStringList(kCellCount));
        QVERIFY(!boardEnabled());
        QVERIFY(bannerShown());
        // The score box says the same.
        window().menus().MNU_SCORE->trigger();
        // section() drops the first line, "You Won!!!" or "Score Board", and leaves the score
        // line, such as "alice: 1 bob: 0", for comparison.
        QCOMPARE(m_fx.seam->boxes.last().text.section(u"\r\n"_s, 1), text.section(u"\r\n"_s, 1));
    }

    void showScore_data()
    {
        QTest::addColumn<bool>("ownNickKnown");
        QTest::addColumn<QString>("text");
        QTest::newRow("0 : 0") << true << u"Score Board\r\nalice: 0 bob: 0"_s;
        // An empty own nick leaves nothing before the first colon; no other name is put in its
        // place.
        QTest::newRow("OwnNick empty") << false << u"Score Board\r\n: 0 bob: 0"_s;
    }
    void showScore()
    {
        QFETCH(bool, ownNickKnown);
        QFETCH(QString, text);
        // init() made a window that knows its nick, so this row needs a new one and a new session.
        if (!ownNickKnown) {
            m_fx.window.reset();
            makeWindow(false);
            openSessionWithBob();
        }
        window().menus().MNU_SCORE->trigger();
        QCOMPARE(m_fx.seam->boxes, (QList<ScriptedSeam::Box>{{text, u"Score:"_s}}));
        QVERIFY(m_fx.irc->lines().isEmpty());
    }

    void outcomeBoxWithOwnNickEmpty()
    {
        m_fx.window.reset();
        makeWindow(false);
        openSessionWithBob();
        peerStart();
        play({{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}, {true, TSR}});
        // Written out in full because winBox() has "alice" in its text.
        QCOMPARE(m_fx.seam->boxes.value(0).text, u"You Won!!!\r\n: 1 bob: 0"_s);
    }

    // The scores run 1:0, 1:1 and 2:1. They survive both ways of starting the next game, New Game
    // and the peer's START.
    void scoresAddUpOverGames()
    {
        peerStart();
        play({{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}, {true, TSR}});
        newGame();
        play({{false, TSL}, {true, MSC}, {false, TSC}, {true, BSC}, {false, TSR}});
        peerStart();
        play({{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}, {true, TSR}});
        QCOMPARE(m_fx.seam->boxes.size(), 3);
        QCOMPARE(m_fx.seam->boxes[1].text, lossBox(1, 1));
        QCOMPARE(m_fx.seam->boxes[2].text, winBox(2, 1));
    }

    void theCountStopsAt32767()
    {
        // Wins are kept in a qint16, whose largest value is 32767. The first win takes 32766 to
        // that limit and the second leaves it there; adding one more would not fit the type. The
        // loss does the same for the peer's count, which starts at the limit.
        state().setOwnWins(32766);
        state().setPeerWins(32767);
        peerStart();
        play({{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}, {true, TSR}});
        peerStart();
        play({{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}, {true, TSR}});
        newGame();
        play({{false, TSL}, {true, MSC}, {false, TSC}, {true, BSC}, {false, TSR}});
        QCOMPARE(m_fx.seam->boxes.size(), 3);
        QCOMPARE(m_fx.seam->boxes[0].text, u"You Won!!!\r\nalice: 32767 bob: 32767"_s);
        QCOMPARE(m_fx.seam->boxes[1].text, u"You Won!!!\r\nalice: 32767 bob: 32767"_s);
        QCOMPARE(m_fx.seam->boxes[2].text, u"You Lost\r\nalice: 32767 bob: 32767"_s);
        QCOMPARE(state().OwnWins(), qint16(32767));
    }

    void aLineSentAfterAFinishedGameFindsNothing()
    {
        peerStart();
        play({{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}, {true, TSR}});
        QCOMPARE(m_fx.seam->boxes.size(), 1);
        m_fx.irc->clearLines();
        // A chat line sent after the game must not find the old win again: no second box and no
        // second point. Show Score below confirms 1:0.
        QVERIFY(window().messageSet().sendChat(u"gg"_s));
        QCOMPARE(m_fx.irc->lines().size(), 2);
        window().menus().MNU_SCORE->trigger();
        QCOMPARE(m_fx.seam->boxes.size(), 2);
        QCOMPARE(m_fx.seam->boxes[1].text, u"Score Board\r\nalice: 1 bob: 0"_s);
    }

    // ---- A message while an outcome box is open

    void messageWhileAnOutcomeBoxIsOpen_data()
    {
        QTest::addColumn<bool>("startedHere");
        QTest::addColumn<Moves>("moves");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("arrives");
        const Moves win{{true, TSL}, {false, MSC}, {true, TSC}, {false, BSC}, {true, TSR}};
        const Moves loss{{false, TSL}, {true, MSC}, {false, TSC}, {true, BSC}, {false, TSR}};
        const Moves drawHere{{true, TSL},  {false, MSL}, {true, TSR},  {false, MSR}, {true, MSC},
                             {false, BSL}, {true, BSC},  {false, BSR}, {true, TSC}};
        const Moves drawThere{{false, TSL}, {true, MSL},  {false, TSR}, {true, MSR}, {false, MSC},
                              {true, BSL},  {false, BSC}, {true, BSR},  {false, TSC}};
        struct Box
        {
            const char *name;
            bool startedHere;
            Moves moves;
            QString text;
            QString title;
        };
        const Box boxes[] = {
            {"win here", false, win, winBox(1, 0), u"Score:"_s},
            {"draw here", false, drawHere, drawBox(0, 0), kDrawTitle},
            {"loss", true, loss, lossBox(0, 1), u"Score:"_s},
            {"draw there", true, drawThere, drawBox(0, 0), kDrawTitle},
        };
        for (const Box &box : boxes) {
            for (const char *arrives : {"MESSAGE", "START", "ENDS"}) {
                QTest::addRow("%s, %s arrives", box.name, arrives)
                    << box.startedHere << box.moves << box.text << box.title
                    << QString::fromLatin1(arrives);
            }
        }
    }
    // The box is held open while another message is delivered from inside it. The finished game
    // must still be counted once and shown in one box, whatever arrives.
    void messageWhileAnOutcomeBoxIsOpen()
    {
        QFETCH(bool, startedHere);
        QFETCH(Moves, moves);
        QFETCH(QString, text);
        QFETCH(QString, title);
        QFETCH(QString, arrives);
        if (startedHere)
            newGame();
        else
            peerStart();
        // The last move is taken off the list so that the handler can be registered after the
        // others and before the one that opens the box.
        const Move last = moves.takeLast();
        play(moves);
        m_fx.irc->clearLines();
        bool arrived = false;
        m_fx.seam->onNextMessage([&](const ScriptedSeam::Box &) {
            // The peer's message lands in another buffer while the box waits; an ENDS sends
            // the door line, which runs this side's check after it.
            if (arrives == u"START"_s)
                deliver(kPeer, u"GAME"_s, u"START"_s, 3);
            else
                deliver(kPeer, arrives, u"gg"_s, 3);
            arrived = true;
            if (arrives == u"ENDS"_s)
                QCOMPARE(m_fx.irc->lastLine(), u"/%grwdoor = open"_s);
        });
        play({last});
        // Proves that the handler ran, as its own comparisons say nothing if no box opened.
        QVERIFY(arrived);
        // Every box that message could have caused would have opened inside the delivery.
        QCOMPARE(m_fx.seam->boxes, (QList<ScriptedSeam::Box>{{text, title}}));
        // A draw is neither, so both scores are expected to stay at 0.
        const bool won = text.startsWith(u"You Won"_s);
        const bool lost = text.startsWith(u"You Lost"_s);
        QCOMPARE(state().OwnWins(), qint16(won ? 1 : 0));
        QCOMPARE(state().PeerWins(), qint16(lost ? 1 : 0));
        QCOMPARE(captions(), QStringList(kCellCount));
        QCOMPARE(engine().board(), BoardState{});
        if (arrives == u"START"_s) {
            // The new game stands: cleared, banner hidden, this side plays "X" and has its
            // turn, also on the mover's side (nothing after the box undoes it).
            QVERIFY(!bannerShown());
            // X and the turn come from the START handled while the box was open. Clearing the old
            // game after the box must leave them as they are.
            QCOMPARE(engine().PlaysX(), kSet);
            QVERIFY(boardEnabled());
            QCOMPARE(buffers().data(3), QString());
        } else {
            // Without a START the board ends as after any finished game, closed and under the
            // banner.
            QVERIFY(bannerShown());
            QVERIFY(!boardEnabled());
        }
        // The last move went out whole, to the partner, before the box opened.
        if (last.own)
            QCOMPARE(m_fx.irc->lines().mid(0, 2), moveLines(kPeer, cellName(last.cell)));
        checkViewFollowsEngine();
    }
};

GRIDWICK_TEST_MAIN(TestGame)
#include "tst_game.moc"
