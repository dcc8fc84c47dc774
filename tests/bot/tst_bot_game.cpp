// The real game against the real bot: one driven game with its gridwick-irc, and gridwick-bot,
// on a real ngircd. The game asks for the session and chooses New Game; whole games are
// played by clicks, and after each one the game's score and the bot's (asked by chat) agree.

#include "bot/strategy.h"
#include "game/board.h"
#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using game::BoardState;
using game::Outcome;
using testsupport::DrivenGame;
using testsupport::GamePlayer;
using testsupport::IrcServerFixture;
using testsupport::SessionView;
using testsupport::waitFor;

namespace {

const QString kBot = QStringLiteral("gwbot");
const QString kAlice = QStringLiteral("alice");

// The game's board as its own flags: "O" (the New Game side) is hers, "X" the bot's.
BoardState readBoard(DrivenGame &g)
{
    // Any caption other than O or X leaves the cell free. The board is built anew from the window
    // on each call, so two calls can differ while a move is on its way.
    BoardState b;
    for (int c = 0; c < game::kCellCount; ++c) {
        const QString caption = g.text(game::cellName(c));
        if (caption == QLatin1String("O"))
            game::placeOwn(b, c);
        else if (caption == QLatin1String("X"))
            game::placePeer(b, c);
    }
    return b;
}

// Counts the marks of both sides together. The tests wait for this number to grow by one to see
// that the bot has moved.
int marks(const BoardState &b)
{
    int n = 0;
    for (qint16 f : b.CellTaken)
        n += f != game::kClear;
    return n;
}

bool boxShown(DrivenGame &g)
{
    return !g.messageBoxes().isEmpty();
}

} // namespace

class TestBotGame : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A skip in initTestCase() skips the whole class, so a machine that lacks what the game needs
    // reports the reason instead of a failure.
    void initTestCase()
    {
        if (const QString why = testsupport::TwoPlayers::missing(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    // Each row plays until the named outcome first turns up. perfectClicks sets whether her cells
    // come from the perfect strategy or at random.
    void gamesAgainstTheBot_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<bool>("perfectClicks");
        QTest::addColumn<QString>("until"); // the game's outcome that ends the test
        QTest::newRow("perfect draws") << "perfect" << true << "draw";
        QTest::newRow("perfect wins") << "perfect" << false << "loss";
        QTest::newRow("easy loses") << "easy" << true << "win";
    }
    void gamesAgainstTheBot()
    {
        QFETCH(QString, level);
        QFETCH(bool, perfectClicks);
        QFETCH(QString, until);

        // The server is declared first and so destroyed last: the guard stops the bot and the game
        // is gone before the server goes.
        IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        GamePlayer alice(kAlice);
        QVERIFY2(alice.start(server.address(), &error), qPrintable(error));
        QVERIFY2(alice.clickThroughStartup(&error), qPrintable(error));
        QVERIFY(waitFor([&] { return alice.registered(); }));

        QProcess botProcess;
        botProcess.start(testsupport::binDir() + QStringLiteral("/gridwick-bot"),
                         QStringList{QStringLiteral("--server"), server.address(),
                                     QStringLiteral("--nick"), kBot, QStringLiteral("--level"),
                                     level} +
                             testsupport::fastPacing());
        QByteArray botErr;
        // Each read empties the pipe, so the pieces are gathered in botErr; the awaited words
        // could otherwise be split between two reads and missed. The text is also shown if the
        // wait fails.
        QVERIFY2(waitFor([&] {
                     botErr += botProcess.readAllStandardError();
                     return botErr.contains("registered as " + kBot.toUtf8());
                 }),
                 botErr.constData());
        // A failed QVERIFY2 returns from the function, so the bot is stopped by a guard that runs
        // on every way out from here on. It gets 20 seconds to finish by itself before it is
        // killed.
        auto stopBot = qScopeGuard([&] {
            botProcess.terminate();
            if (!botProcess.waitForFinished(20000))
                botProcess.kill();
            botProcess.waitForFinished(20000);
        });

        // The game asks; the bot accepts at once.
        DrivenGame &g = alice.game;
        QVERIFY2(testsupport::askForSession(g, kBot, &error), qPrintable(error));
        QVERIFY2(waitFor([&] {
                     return g.session() == SessionView{true, kBot, kAlice, 0, 0};
                 }),
                 qPrintable(alice.diagnostics()));

        bot::Strategy mine(bot::Level::Perfect, 31);
        QRandomGenerator random(32);
        int ownWins = 0, botWins = 0;
        bool reached = false;
        // At most 25 games are played, all in one session, so ownWins and botWins add up over the
        // rounds just as the game's score does.
        for (int round = 0; round < 25 && !reached; ++round) {
            QVERIFY2(g.click(QStringLiteral("MNU_NEWGAME"), &error), qPrintable(error));
            // The bot, as "X", moves first: one X, and the turn is hers.
            QVERIFY2(waitFor([&] {
                         // Both conditions are needed: the mark shows that the bot has moved, the
                         // enabled frame that the board takes her click.
                         return marks(readBoard(g)) == 1 && g.enabled(QStringLiteral("frameBOARD"));
                     }),
                     qPrintable(alice.diagnostics()));
            Outcome outcome = Outcome::None;
            while (outcome == Outcome::None) {
                BoardState b = readBoard(g);
                int cell = 0;
                if (perfectClicks) {
                    cell = *mine.choose(b, 1);
                } else {
                    QList<int> free;
                    for (int c = 0; c < game::kCellCount; ++c)
                        if (b.CellTaken[size_t(c)] == game::kClear)
                            free.append(c);
                    cell = free[qsizetype(random.bounded(quint32(free.size())))];
                }
                QVERIFY2(g.click(game::cellName(cell), &error), qPrintable(error));
                game::placeOwn(b, cell);
                // Her mark is added to the copy in b by hand, so the outcome is known at once,
                // without waiting for the window to show it.
                outcome = game::findWinOrDraw(b);
                if (outcome != Outcome::None)
                    break; // her move ends it: her box, then her move goes out
                // The bot answers every move: one more X, into a cell that was free.
                const int before = marks(b);
                // The count before includes her new mark: after the bot's first X and her first O
                // it is 2, so 3 is awaited. If the bot's move ends the game, a message box may be
                // what shows it, so an open box counts as well as an enabled frame.
                QVERIFY2(waitFor([&] {
                             return marks(readBoard(g)) == before + 1 &&
                                    (g.enabled(QStringLiteral("frameBOARD")) || boxShown(g));
                         }),
                         qPrintable(alice.diagnostics()));
                const BoardState after = readBoard(g);
                // A cell that was taken before the bot's move must keep its owner. Together with
                // the count of one more mark, this leaves only a move into a free cell.
                for (int c = 0; c < game::kCellCount; ++c)
                    if (b.CellTaken[size_t(c)] != game::kClear)
                        QCOMPARE(after.OwnCells[size_t(c)], b.OwnCells[size_t(c)]);
                outcome = game::findLossOrDraw(after);
            }
            // The box has to be closed before the score is compared or asked for. When her own
            // move ends the game, the bot hears of it only after that, and an earlier question
            // would get the old score.
            QVERIFY2(waitFor([&] { return boxShown(g); }), qPrintable(alice.diagnostics()));
            QVERIFY2(g.dismiss({}, &error), qPrintable(error));
            QVERIFY(waitFor([&] { return !boxShown(g); }));
            if (outcome == Outcome::Win)
                ++ownWins;
            if (outcome == Outcome::Loss)
                ++botWins;
            if (level == QLatin1String("perfect"))
                QVERIFY2(outcome != Outcome::Win, "the perfect bot lost");
            QVERIFY2(waitFor([&] {
                         return g.session() == SessionView{true, kBot, kAlice, ownWins, botWins};
                     }),
                     qPrintable(alice.diagnostics()));
            // The bot's score, asked by chat, says the same.
            const QString expected =
                QStringLiteral("Score: ") +
                game::ScoreLine(kBot, qint16(botWins), kAlice, qint16(ownWins));
            // The same line may already be in the log, since a draw leaves the score as it was.
            // After a second draw in a row one copy is there, so the answer is recognised by a
            // second one and not by the text alone.
            const int seen = g.text(QStringLiteral("CHATLOG")).count(expected);
            QVERIFY2(testsupport::say(g, QStringLiteral("score"), &error), qPrintable(error));
            QVERIFY2(waitFor([&] {
                         return g.text(QStringLiteral("CHATLOG")).count(expected) == seen + 1;
                     }),
                     qPrintable(g.text(QStringLiteral("CHATLOG"))));
            const QString name = outcome == Outcome::Draw  ? QStringLiteral("draw")
                                 : outcome == Outcome::Win ? QStringLiteral("win")
                                                           : QStringLiteral("loss");
            reached = name == until;
        }
        // Reaching the round limit without the wanted outcome is a failure, even if every single
        // game went by the rules.
        QVERIFY2(reached, qPrintable(QStringLiteral("never a %1").arg(until)));
    }
};

GRIDWICK_TEST_MAIN(TestBotGame)
#include "tst_bot_game.moc"
