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
            // The mover's box opens before its cell line has gone: the other board still
            // waits, without the last mark.
            bool moverBox = false;
            mover.seam.onNextMessage([&](const ScriptedSeam::Box &) {
                moverBox = true;
                QVERIFY(other.seam.boxes.isEmpty());
                QVERIFY(other.captions()[cells[i]].isEmpty());
                QVERIFY(!other.enabled());
            });
            mover.click(cells[i]);
            QVERIFY(moverBox);
            // Closed: now the cell goes out and the other side's box follows.
            relay(mover, other);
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
        // A starts; B, on its turn as "X", restarts before moving.
        m_a->newGame();
        relay(*m_a, *m_b);
        QVERIFY(m_b->enabled());
        m_b->newGame();
        // B played New Game on its own turn: it stays enabled, as "O".
        QVERIFY(m_b->enabled());
        QCOMPARE(m_b->engine().PlaysX(), kClear);
        relay(*m_b, *m_a);
        const bool aLower = nickA.toUtf8() < QByteArray("bob");
        if (aLower) {
            // The plain rule: A moves as "X" (and B may move too, as without the rule).
            QVERIFY(m_a->enabled());
            QCOMPARE(m_a->engine().PlaysX(), kSet);
        } else {
            // The rule's cost: A waits as "O" while the restarter moves; turns stay right,
            // the letters shown differ.
            QVERIFY(!m_a->enabled());
            QCOMPARE(m_a->engine().PlaysX(), kClear);
            move(*m_b, *m_a, MSC);
            QCOMPARE(m_b->captions()[MSC], u"O"_s);
            QCOMPARE(m_a->captions()[MSC], u"X"_s);
            QVERIFY(m_a->enabled());
            QVERIFY(!m_b->enabled());
        }
    }

    void restartAfterTheOthersStartIsPlain()
    {
        setUp(u"zoe"_s, u"bob"_s);
        // B starts, A restarts on its turn without a move between: A's own START came after
        // B's, so A keeps the plain rule and B sees the crossing.
        m_b->newGame();
        relay(*m_b, *m_a);
        m_a->newGame();
        QVERIFY(m_a->enabled());
        QCOMPARE(m_a->engine().PlaysX(), kClear);
        relay(*m_a, *m_b);
        // B, the lower nick, moves first as "X".
        QVERIFY(m_b->enabled());
        QCOMPARE(m_b->engine().PlaysX(), kSet);
    }
};

GRIDWICK_TEST_MAIN(TestTwoBoards)
#include "tst_two_boards.moc"
