// Two games in one process, each beside its own stand-in IRC client in a link namespace of its
// own, with the test relaying the CTCP pairs between them as IRC would: whole games compared
// board by board, and New Games that cross.
#include "app/main_window.h"
#include "game/board.h"
#include "game/game_engine.h"
#include "session/session_dialogs.h"
#include "session/session_lifecycle.h"
#include "support/scripted_seam.h"
#include "support/standin_irc.h"
#include "support/test_main.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using testsupport::StandinIrc;
using namespace game;

namespace {

// One player: the game, its IRC client, its seam, and how far its lines have been relayed.
struct Side
{
    QString nick;
    ScriptedSeam seam;
    std::unique_ptr<StandinIrc> irc;
    std::unique_ptr<MainWindow> window;
    int relayed = 0;
    int nextBuffer = 0;

    GameEngine &engine() { return window->game(); }
    QStringList captions() const
    {
        QStringList out;
        for (QLabel *cell : window->cells())
            out << cell->text();
        return out;
    }
    bool enabled() const { return window->frameBOARD()->takesMoves(); }
    void click(int cell) { QTest::mouseClick(window->cells()[size_t(cell)], Qt::LeftButton); }
    void newGame() { window->menus().MNU_NEWGAME->trigger(); }
};

enum class Order
{
    BothAfter,     // each START arrives after the other side's New Game has finished
    AtFirstPause,  // the other's START arrives between the second side's two lines
    AtSecondPause, // ... after its data line, before New Game's last steps
};

} // namespace

Q_DECLARE_METATYPE(Order)

class TestTwoBoards : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_oldCwd;
    std::unique_ptr<Side> m_a;
    std::unique_ptr<Side> m_b;

    std::unique_ptr<Side> makeSide(const QString &folder, const QString &nick, bool knowsOwnNick)
    {
        auto side = std::make_unique<Side>();
        side->nick = nick;
        const gwlink::LinkNamespace ns{m_dir->path() + u"/"_s + folder};
        side->irc = std::make_unique<StandinIrc>(u"mIRC"_s, ns);
        if (!side->irc->start())
            return nullptr;
        side->window = std::make_unique<MainWindow>(side->seam, ns);
        if (!side->window->receiveBuffers().serve(nullptr) ||
            !side->window->bridgeLinks().linkStep(u"mIRC"_s))
            return nullptr;
        side->window->startupHooks().resetSessionState();
        side->window->show();
        if (knowsOwnNick) {
            const int id = side->irc->deliver(4, nick, u"NICK"_s, nick);
            if (!side->irc->waitForDelivery(id))
                return nullptr;
        }
        side->relayed = side->irc->lineCount();
        return side;
    }

    // The CTCP pairs that `from` has sent since the last relay, delivered into `to` as its
    // IRC client would, each handled before the next. Other lines stay with `from`.
    void relay(Side &from, Side &to)
    {
        const QStringList lines = from.irc->lines().mid(from.relayed);
        from.relayed += int(lines.size());
        QString key;
        for (const QString &line : lines) {
            if (!line.startsWith(u"/ctcp "_s))
                continue;
            const QString rest = line.mid(6);
            const qsizetype blank = rest.indexOf(u' ');
            const QString target = rest.left(blank);
            const QString word = rest.mid(blank + 1, 4);
            const QString arg = rest.mid(blank + 5);
            QCOMPARE(target, to.nick);
            if (word == u"GRK "_s) {
                key = arg;
                continue;
            }
            QCOMPARE(word, u"GRD "_s);
            const int n = 1 + (to.nextBuffer++ % 4);
            const int id = to.irc->deliver(n, from.nick, key, arg);
            QVERIFY(to.irc->waitForDelivery(id));
        }
    }

    void openSession(Side &asker, Side &asked)
    {
        asker.seam.onNextModal([&](QDialog &d) {
            auto *dialog = qobject_cast<RequestDialog *>(&d);
            QVERIFY(dialog);
            dialog->txtNICK()->setText(asked.nick);
            QTest::mouseClick(dialog->btnOK(), Qt::LeftButton);
        });
        asker.window->menus().MNU_NEWSESSION->trigger();
        relay(asker, asked);
        AskDialog *ask = asked.window->lifecycle().frmASK();
        QVERIFY(ask);
        QTest::mouseClick(ask->btnOK(), Qt::LeftButton);
        relay(asked, asker);
        QVERIFY(asker.window->sessionState().SessionOpen());
        QVERIFY(asked.window->sessionState().SessionOpen());
    }

    void setUp(const QString &nickA, const QString &nickB, bool bKnowsOwnNick = true)
    {
        m_a = makeSide(u"a"_s, nickA, true);
        QVERIFY(m_a);
        m_b = makeSide(u"b"_s, nickB, bKnowsOwnNick);
        QVERIFY(m_b);
        openSession(*m_a, *m_b);
    }

    // Both boards show the same letters in the same cells, and each side's marks are the
    // other's peer marks.
    void checkMirrored()
    {
        QCOMPARE(m_a->captions(), m_b->captions());
        const BoardState &a = m_a->engine().board();
        const BoardState &b = m_b->engine().board();
        QCOMPARE(a.CellTaken, b.CellTaken);
        QCOMPARE(a.OwnCells, b.PeerCells);
        QCOMPARE(a.PeerCells, b.OwnCells);
        QVERIFY(!(m_a->enabled() && m_b->enabled()));
    }

    // mover clicks, and the move is relayed to the other side.
    void move(Side &mover, Side &other, int cell)
    {
        QVERIFY(mover.enabled());
        QVERIFY(!other.enabled());
        mover.click(cell);
        relay(mover, other);
    }

    // New Game on both sides in the given order of arrival; `second` is the side whose New
    // Game the first START reaches.
    void crossNewGames(Side &first, Side &second, Order order)
    {
        first.newGame();
        switch (order) {
        case Order::BothAfter:
            second.newGame();
            relay(first, second);
            break;
        case Order::AtFirstPause:
            second.seam.onNextPendingEvents([&] { relay(first, second); });
            second.newGame();
            break;
        case Order::AtSecondPause:
            second.seam.onNextPendingEvents([] {});
            second.seam.onNextPendingEvents([&] { relay(first, second); });
            second.newGame();
            break;
        }
        relay(second, first);
    }

private Q_SLOTS:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
    }

    void cleanup()
    {
        m_a.reset();
        m_b.reset();
        QDir::setCurrent(m_oldCwd);
        m_dir.reset();
    }

    void wholeGamesMirrorEachOther_data()
    {
        QTest::addColumn<bool>("aStarts");
        QTest::addColumn<QList<int>>("cells"); // alternately the receiver of START, the starter
        QTest::addColumn<QString>("boxA");
        QTest::addColumn<QString>("boxB");
        QTest::newRow("a win for the START receiver, New Game on A")
            << true << QList<int>{TSL, MSC, TSC, BSC, TSR} << u"You Lost\r\nalice: 0 bob: 1"_s
            << u"You Won!!!\r\nbob: 1 alice: 0"_s;
        QTest::newRow("a win for the New Game side, New Game on B")
            << false << QList<int>{TSL, MSC, TSC, MSL, BSR, MSR} << u"You Lost\r\nalice: 0 bob: 1"_s
            << u"You Won!!!\r\nbob: 1 alice: 0"_s;
        QTest::newRow("a draw on the ninth cell completing a line")
            << true << QList<int>{TSL, MSL, TSR, MSR, MSC, BSL, BSC, BSR, TSC}
            << u"Draw\r\nalice: 0 bob: 0"_s << u"Draw\r\nbob: 0 alice: 0"_s;
    }
    void wholeGamesMirrorEachOther()
    {
        QFETCH(bool, aStarts);
        QFETCH(QList<int>, cells);
        QFETCH(QString, boxA);
        QFETCH(QString, boxB);
        setUp(u"alice"_s, u"bob"_s);
        Side &starter = aStarts ? *m_a : *m_b;
        Side &receiver = aStarts ? *m_b : *m_a;
        starter.newGame();
        relay(starter, receiver);
        QCOMPARE(receiver.engine().PlaysX(), kSet);
        QCOMPARE(starter.engine().PlaysX(), kClear);
        for (int i = 0; i < cells.size(); ++i) {
            const bool last = i == cells.size() - 1;
            Side &mover = i % 2 == 0 ? receiver : starter;
            Side &other = i % 2 == 0 ? starter : receiver;
            if (!last) {
                move(mover, other, cells[i]);
                checkMirrored();
                QVERIFY(mover.seam.boxes.isEmpty());
                QVERIFY(other.seam.boxes.isEmpty());
                continue;
            }
            // The whole move has gone out when the mover's box opens: relayed while that box
            // is open, the other side gets the last mark and its own box.
            bool moverBox = false;
            mover.seam.onNextMessage([&](const ScriptedSeam::Box &) {
                moverBox = true;
                relay(mover, other);
                QCOMPARE(other.seam.boxes.size(), 1);
            });
            mover.click(cells[i]);
            QVERIFY(moverBox);
            QCOMPARE(mover.relayed, mover.irc->lineCount());
        }
        auto title = [](const QString &text) {
            return text.startsWith(u"Draw"_s) ? u"This Game Was A Draw!!!"_s : u"Score:"_s;
        };
        // ScoreLine reads from each side's own point of view.
        QCOMPARE(m_a->seam.boxes, (QList<ScriptedSeam::Box>{{boxA, title(boxA)}}));
        QCOMPARE(m_b->seam.boxes, (QList<ScriptedSeam::Box>{{boxB, title(boxB)}}));
        checkMirrored();
        QVERIFY(!m_a->enabled());
        QVERIFY(!m_b->enabled());
        QCOMPARE(m_a->captions(), QStringList(kCellCount));
    }

    // The loser chooses New Game while the winner's box is still open: the START lands on the
    // winner's board meanwhile, and closing the box undoes nothing of it. Both boards and
    // both scores agree, and the next game plays.
    void newGameWhileTheWinnersBoxIsOpen()
    {
        setUp(u"alice"_s, u"bob"_s);
        m_b->newGame();
        relay(*m_b, *m_a);
        for (int cell : {TSL, MSC, TSC, BSC})
            move(cell == TSL || cell == TSC ? *m_a : *m_b, cell == TSL || cell == TSC ? *m_b : *m_a,
                 cell);
        bool inside = false;
        m_a->seam.onNextMessage([&](const ScriptedSeam::Box &box) {
            inside = true;
            QCOMPARE(box.text, u"You Won!!!\r\nalice: 1 bob: 0"_s);
            relay(*m_a, *m_b);
            QCOMPARE(m_b->seam.boxes.value(0).text, u"You Lost\r\nbob: 0 alice: 1"_s);
            m_b->newGame();
            relay(*m_b, *m_a);
        });
        m_a->click(TSR);
        QVERIFY(inside);
        QCOMPARE(m_a->captions(), QStringList(kCellCount));
        QCOMPARE(m_b->captions(), QStringList(kCellCount));
        QVERIFY(m_a->enabled());
        QVERIFY(!m_b->enabled());
        QCOMPARE(m_a->engine().PlaysX(), kSet);
        QCOMPARE(m_b->engine().PlaysX(), kClear);
        QCOMPARE(m_a->window->sessionState().OwnWins(), m_b->window->sessionState().PeerWins());
        QCOMPARE(m_a->window->sessionState().PeerWins(), m_b->window->sessionState().OwnWins());
        QCOMPARE(m_a->window->sessionState().OwnWins(), qint16(1));
        // The next game, to its end.
        const int cells[] = {MSC, TSL, BSR, TSR, TSC, BSC, MSR, MSL, BSL};
        for (int i = 0; i < 9; ++i) {
            move(i % 2 == 0 ? *m_a : *m_b, i % 2 == 0 ? *m_b : *m_a, cells[i]);
            if (i < 8)
                checkMirrored();
        }
        QCOMPARE(m_a->seam.boxes.last().text, u"Draw\r\nalice: 1 bob: 0"_s);
        QCOMPARE(m_b->seam.boxes.last().text, u"Draw\r\nbob: 0 alice: 1"_s);
    }

    // ---- New Games that cross

    void crossingNewGamesLeaveOneMover_data()
    {
        QTest::addColumn<QString>("nickA");
        QTest::addColumn<QString>("nickB");
        QTest::addColumn<Order>("order");
        QTest::addColumn<bool>("aFirst");
        const std::pair<const char *, const char *> nicks[] = {
            {"alice", "bob"}, {"bob", "alice"}, {"Zed", "amy"}, {"ann", "ann_"}};
        for (const auto &[a, b] : nicks) {
            for (bool aFirst : {true, false}) {
                const char *who = aFirst ? "A first" : "B first";
                QTest::addRow("%s/%s, %s, both after", a, b, who)
                    << QString::fromLatin1(a) << QString::fromLatin1(b) << Order::BothAfter
                    << aFirst;
                QTest::addRow("%s/%s, %s, between the lines", a, b, who)
                    << QString::fromLatin1(a) << QString::fromLatin1(b) << Order::AtFirstPause
                    << aFirst;
                QTest::addRow("%s/%s, %s, after the data line", a, b, who)
                    << QString::fromLatin1(a) << QString::fromLatin1(b) << Order::AtSecondPause
                    << aFirst;
            }
        }
    }
    void crossingNewGamesLeaveOneMover()
    {
        QFETCH(QString, nickA);
        QFETCH(QString, nickB);
        QFETCH(Order, order);
        QFETCH(bool, aFirst);
        setUp(nickA, nickB);
        if (aFirst)
            crossNewGames(*m_a, *m_b, order);
        else
            crossNewGames(*m_b, *m_a, order);
        // Byte by byte: "Zed" is below "amy".
        const bool aLower = nickA.toUtf8() < nickB.toUtf8();
        Side &lower = aLower ? *m_a : *m_b;
        Side &higher = aLower ? *m_b : *m_a;
        QVERIFY(lower.enabled());
        QVERIFY(!higher.enabled());
        QCOMPARE(lower.engine().PlaysX(), kSet);
        QCOMPARE(higher.engine().PlaysX(), kClear);
        QVERIFY(!lower.engine().gameOverShown());
        QVERIFY(!higher.engine().gameOverShown());
        // A game to the end with letters that agree.
        const int cells[] = {TSL, MSC, TSC, BSC, TSR};
        for (int i = 0; i < 5; ++i) {
            Side &mover = i % 2 == 0 ? lower : higher;
            move(mover, i % 2 == 0 ? higher : lower, cells[i]);
            if (i < 4)
                checkMirrored();
        }
        QCOMPARE(lower.seam.boxes.size(), 1);
        QCOMPARE(lower.seam.boxes[0].text.left(10), u"You Won!!!"_s);
        QCOMPARE(higher.seam.boxes.size(), 1);
        QCOMPARE(higher.seam.boxes[0].text.left(8), u"You Lost"_s);
    }

    void crossingWithAPeerWithoutTheRule_data()
    {
        QTest::addColumn<QString>("nickA");
        QTest::addColumn<Order>("order");
        QTest::newRow("A lower, both after") << u"alice"_s << Order::BothAfter;
        QTest::newRow("A higher, both after") << u"zoe"_s << Order::BothAfter;
        QTest::newRow("A lower, at A between the lines") << u"alice"_s << Order::AtFirstPause;
        QTest::newRow("A higher, at A between the lines") << u"zoe"_s << Order::AtFirstPause;
    }
    void crossingWithAPeerWithoutTheRule()
    {
        QFETCH(QString, nickA);
        QFETCH(Order, order);
        // B's game never learnt its own nick: it follows the plain rule, as a game without
        // the crossing rule does.
        setUp(nickA, u"bob"_s, false);
        crossNewGames(*m_b, *m_a, order);
        const bool aLower = nickA.toUtf8() < QByteArray("bob");
        QCOMPARE(m_a->enabled(), aLower);
        QCOMPARE(m_a->engine().PlaysX(), aLower ? kSet : kClear);
        // The peer without the rule is left enabled: somebody can always move.
        QVERIFY(m_b->enabled());
    }

    void deliberateRestart_data()
    {
        QTest::addColumn<QString>("nickA");
        QTest::newRow("the first starter has the lower nick") << u"alice"_s;
        QTest::newRow("the first starter has the higher nick") << u"zoe"_s;
    }
    void deliberateRestart()
    {
        QFETCH(QString, nickA);
        setUp(nickA, u"bob"_s);
        // A starts; B, on its turn as "X", restarts before moving. A cannot tell the restart
        // from a crossing and resolves it by the nicks; B, which knows its New Game answers
        // A's START, takes the same verdict at once: the lower nick moves first as "X".
        m_a->newGame();
        relay(*m_a, *m_b);
        QVERIFY(m_b->enabled());
        m_b->newGame();
        const bool aLower = nickA.toUtf8() < QByteArray("bob");
        QCOMPARE(m_b->enabled(), !aLower);
        QCOMPARE(m_b->engine().PlaysX(), aLower ? kClear : kSet);
        relay(*m_b, *m_a);
        QCOMPARE(m_a->enabled(), aLower);
        QCOMPARE(m_a->engine().PlaysX(), aLower ? kSet : kClear);
        // One mover, and letters that agree.
        Side &mover = aLower ? *m_a : *m_b;
        Side &other = aLower ? *m_b : *m_a;
        move(mover, other, MSC);
        QCOMPARE(mover.captions()[MSC], u"X"_s);
        checkMirrored();
        QVERIFY(other.enabled());
    }

    void restartAfterTheOthersStartIsResolvedAlike()
    {
        setUp(u"zoe"_s, u"bob"_s);
        // B starts, A restarts on its turn without a move between: A waits, as the higher
        // nick, and B sees a crossing and moves first as "X", the lower nick.
        m_b->newGame();
        relay(*m_b, *m_a);
        m_a->newGame();
        QVERIFY(!m_a->enabled());
        QCOMPARE(m_a->engine().PlaysX(), kClear);
        relay(*m_a, *m_b);
        QVERIFY(m_b->enabled());
        QCOMPARE(m_b->engine().PlaysX(), kSet);
        move(*m_b, *m_a, TSL);
        checkMirrored();
    }
};

GRIDWICK_TEST_MAIN(TestTwoBoards)
#include "tst_two_boards.moc"
