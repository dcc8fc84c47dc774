/*
 * Runs the bot's Brain directly, with no network, by handing it key and data pairs and checking
 * the list of answers it returns. Harness joins a brain to a clock the tests set by hand and to
 * seeded random choices, so a run can be repeated. A session has to be opened first; then play
 * sends START, puts each bot move on the peer's mirrored board and feeds the peer's reply back in
 * until the game ends. It then compares the running scores of both sides. Other tests call the
 * move strategy alone, or send single messages to check refusals, idle timeouts and the session
 * limits.
 */
#include "bot/brain.h"
#include "bot/strategy.h"
#include "game/board.h"

#include <QRandomGenerator>
#include <QTest>

using bot::Brain;
using bot::Level;
using bot::Outgoing;
using game::BoardState;
using game::Outcome;
using words::Key;

namespace {

// The brain takes a key as text, not as the enum, which lets a test also send a word that is no
// key, such as FOO.
QString key(Key k)
{
    return words::keyWord(k);
}

// The peer's side of a game, kept as the real game keeps it: the bot's cells are its
// PeerCells, and the outcome is what the game's own checks find.
struct PeerSide
{
    BoardState board;
    // Both counts run on from game to game: play clears the board but leaves them, because the
    // brain's session keeps running scores too.
    qint16 ownWins = 0;
    qint16 botWins = 0;
};

enum class PeerKind
{
    Random,
    Perfect // the same strategy, mirrored onto the peer's own board
};

// What one play call found. The outcome is seen from the peer, so Loss means the bot won. When ok
// is false, why holds the reason and forPeer may still be None.
struct GameResult
{
    Outcome forPeer = Outcome::None;
    bool ok = true;
    QString why;
};

class Harness
{
public:
    // The three seeds differ, so the brain, the random peer and the mirror do not draw the same
    // sequence. The clock function holds this, so a Harness must stay where it was built. 60000 is
    // the idle limit in milliseconds.
    Harness(Level level, quint32 seed, qsizetype maxSessions = 50)
        : brain({level, maxSessions, 60000, seed}, [this] { return now; }), random(seed + 1),
          mirror(Level::Perfect, seed + 2)
    {
        // The brain puts this nick into its ACCEPTS, DENIED and ENDS data and into the score line,
        // so the expected answers below name "bot".
        brain.setOwnNick(QStringLiteral("bot"));
    }

    // True only if the answer is exactly one ACCEPTS. The data has to be the sender's own nick. No
    // user and host is given, so the limit per host does not stop a test from opening fifty
    // sessions this way.
    bool open(const QString &peer)
    {
        const QList<Outgoing> out = brain.receive(peer, key(Key::REQUESTS), peer);
        return out == QList<Outgoing>{{peer, Key::ACCEPTS, QStringLiteral("bot")}};
    }

    // One whole game: START, then the peer answers every bot move until the end.
    GameResult play(const QString &peer, PeerSide &side, PeerKind kind)
    {
        GameResult r;
        // Changes the r of the enclosing call and returns a copy of it, so a failure can be
        // returned in one statement and keeps the outcome found so far.
        auto fail = [&r](const QString &why) {
            r.ok = false;
            r.why = why;
            return r;
        };
        game::ClearBoard(side.board);
        // The answer to START is already the bot's first move, which is why each pass of the loop
        // begins by reading a move from the bot.
        QList<Outgoing> out = brain.receive(peer, key(Key::GAME), words::kStart);
        for (;;) {
            // The bot must have answered with exactly one move, into a free cell.
            if (out.size() != 1 || out[0].key != Key::GAME || out[0].nick != peer)
                return fail(QStringLiteral("no single move from the bot"));
            const std::optional<int> cell = game::cellIndex(out[0].data);
            // The empty check has to come first, since the cell is used as an index right after
            // it. Testing for a free cell must also precede placePeer, which changes the board.
            if (!cell || side.board.CellTaken[size_t(*cell)] != game::kClear)
                return fail(QStringLiteral("bot moved into %1").arg(out[0].data));
            game::placePeer(side.board, *cell);
            // Only the bot has just moved, so only a loss or a draw is possible for the peer here.
            // A full board ends the game at this point, which leaves peerMove a free cell whenever
            // it is reached.
            r.forPeer = game::findLossOrDraw(side.board);
            if (r.forPeer == Outcome::Loss)
                side.botWins = game::countedWin(side.botWins);
            if (r.forPeer != Outcome::None)
                break;
            const int mine = peerMove(side.board, kind);
            game::placeOwn(side.board, mine);
            r.forPeer = game::findWinOrDraw(side.board);
            if (r.forPeer == Outcome::Win)
                side.ownWins = game::countedWin(side.ownWins);
            // The move is sent even when it ends the game, because the brain has to see it to
            // count the result. After a final move the answer must be empty; otherwise it is the
            // bot's next move, read by the next pass.
            out = brain.receive(peer, key(Key::GAME), game::cellName(mine));
            if (r.forPeer != Outcome::None) {
                if (!out.isEmpty())
                    return fail(QStringLiteral("the bot moved into a finished game"));
                break;
            }
        }
        // Looked up after the last receive, so it shows the finished game. Since the scores are
        // running totals, the caller must pass the same side for as long as the session lasts.
        const bot::Session *s = brain.session(peer);
        if (!s || s->playing || s->botWins != side.botWins || s->peerWins != side.ownWins)
            return fail(QStringLiteral("the scores disagree"));
        return r;
    }

    // Needs at least one free cell: with none, the random branch would index an empty list.
    int peerMove(const BoardState &board, PeerKind kind)
    {
        if (kind == PeerKind::Perfect)
            return *mirror.choose(board, 1); // the peer's board already has its cells as own

        QList<int> free;
        for (int c = 0; c < game::kCellCount; ++c)
            if (board.CellTaken[size_t(c)] == game::kClear)
                free.append(c);
        // bounded leaves out its upper limit, so with 3 free cells the index is 0, 1 or 2.
        return free[qsizetype(random.bounded(quint32(free.size())))];
    }

    // Milliseconds, moved only by the tests. It is declared ahead of brain so that it has its
    // value before the brain's clock function can read it.
    qint64 now = 0;
    Brain brain;
    QRandomGenerator random;
    // Plays for the peer at Perfect whatever level the brain has, from its own seed.
    bot::Strategy mirror;
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. Each test builds its own harness or strategy, so none depends on another
// having run.
class TestBotBrain : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Easy has no row here because it is allowed to lose.
    void neverLoses_data()
    {
        QTest::addColumn<Level>("level");
        QTest::addColumn<PeerKind>("peer");
        QTest::newRow("perfect vs random") << Level::Perfect << PeerKind::Random;
        QTest::newRow("perfect vs itself") << Level::Perfect << PeerKind::Perfect;
        QTest::newRow("good vs random") << Level::Good << PeerKind::Random;
        QTest::newRow("good vs perfect") << Level::Good << PeerKind::Perfect;
    }
    void neverLoses()
    {
        QFETCH(Level, level);
        QFETCH(PeerKind, peer);
        Harness h(level, 7);
        const QString nick = QStringLiteral("alice");
        QVERIFY(h.open(nick));
        // One side serves all 200 games, so play compares totals that grow, not just the result of
        // a single game.
        PeerSide side;
        int wins = 0, draws = 0;
        for (int g = 0; g < 200; ++g) {
            const GameResult r = h.play(nick, side, peer);
            QVERIFY2(r.ok, qPrintable(QStringLiteral("game %1: %2").arg(g).arg(r.why)));
            QVERIFY2(r.forPeer != Outcome::Win, qPrintable(QStringLiteral("lost game %1").arg(g)));
            (r.forPeer == Outcome::Loss ? wins : draws)++;
        }
        // A win for the peer has already stopped the test, so wins and draws add up to 200 here,
        // and 200 draws means the bot won none.
        if (peer == PeerKind::Perfect)
            QCOMPARE(draws, 200); // best play on both sides is a draw (good's detours lose nothing)
        else
            QVERIFY(wins > 0); // against random moves it does win
    }

    void easyLosesAndWins()
    {
        Harness h(Level::Easy, 11);
        const QString nick = QStringLiteral("bob");
        QVERIFY(h.open(nick));
        PeerSide side;
        int lost = 0;
        for (int g = 0; g < 200; ++g) {
            const GameResult r = h.play(nick, side, PeerKind::Perfect);
            QVERIFY2(r.ok, qPrintable(r.why));
            // The comparison adds 1 for a game the peer won and 0 otherwise. One such game in 200
            // is enough.
            lost += r.forPeer == Outcome::Win;
        }
        QVERIFY(lost > 0);
        QCOMPARE(h.brain.session(nick)->peerWins, side.ownWins);
    }

    void easyTakesAWin()
    {
        // X on TSL and TSC, O on MSL and MSC: TSR wins at once, and easy must see it.
        bot::Strategy s(Level::Easy, 3);
        BoardState b;
        game::placeOwn(b, game::TSL);
        game::placeOwn(b, game::TSC);
        game::placePeer(b, game::MSL);
        game::placePeer(b, game::MSC);
        // Five cells are free, so one right pick could be luck; fifty in a row is not. MSR would
        // block O's own threat, so this also shows that winning comes before blocking.
        for (int i = 0; i < 50; ++i)
            QCOMPARE(*s.choose(b, 3), int(game::TSR));
    }

    void perfectBlocks()
    {
        // The peer threatens the top row; the bot has no win of its own: it must block.
        bot::Strategy s(Level::Perfect, 5);
        BoardState c;
        game::placeOwn(c, game::MSC);
        game::placePeer(c, game::TSL);
        game::placePeer(c, game::TSC);
        // Repeated because the strategy is seeded and might choose among several moves; the block
        // must be its choice each time.
        for (int i = 0; i < 20; ++i)
            QCOMPARE(*s.choose(c, 2), int(game::TSR));
    }

    void ninthCellLineIsADraw()
    {
        // The game calls a full board a draw even when its last cell completes a line; the
        // bot's search judges it the same way.
        BoardState b;
        for (int c : {game::TSL, game::TSR, game::MSC, game::BSC})
            game::placeOwn(b, c);
        for (int c : {game::TSC, game::MSL, game::MSR, game::BSL})
            game::placePeer(b, c);
        // BSR is the one free cell and completes the diagonal TSL, MSC, BSR for the side to move,
        // yet its value must be 0, that of a draw.
        QCOMPARE(bot::moveValue(b, game::BSR), 0);
    }

    // Each row is one message that must get no answer. In the test alice has a session with a game
    // under way, while eve has none.
    void badInputChangesNothing_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("k");
        QTest::addColumn<QString>("data");
        const QString g = key(Key::GAME);
        QTest::newRow("move from a nick without a session") << "eve" << g << "BSR";
        QTest::newRow("chat from a nick without a session") << "eve" << key(Key::MESSAGE) << "hi";
        QTest::newRow("START from a nick without a session") << "eve" << g << "START";
        QTest::newRow("not a cell name") << "alice" << g << "XYZ";
        QTest::newRow("cell name in lower case") << "alice" << g << "bsr";
        QTest::newRow("cell with a blank") << "alice" << g << "BSR ";
        QTest::newRow("empty GAME data") << "alice" << g << "";
        QTest::newRow("taken cell") << "alice" << g << "TAKEN";
        // ACCEPTS, DENIED and NICK are real keys, but coming from a peer they must get no answer
        // and leave the game as it is.
        QTest::newRow("ACCEPTS") << "alice" << key(Key::ACCEPTS) << "alice";
        QTest::newRow("DENIED") << "alice" << key(Key::DENIED) << "alice";
        QTest::newRow("NICK") << "alice" << key(Key::NICK) << "alice";
        QTest::newRow("unknown key") << "alice"
                                     << "FOO"
                                     << "BSR";
        QTest::newRow("REQUESTS for another nick") << "eve" << key(Key::REQUESTS) << "alice";
    }
    void badInputChangesNothing()
    {
        QFETCH(QString, from);
        QFETCH(QString, k);
        QFETCH(QString, data);
        Harness h(Level::Perfect, 1);
        const QString alice = QStringLiteral("alice");
        QVERIFY(h.open(alice));
        const QList<Outgoing> first = h.brain.receive(alice, key(Key::GAME), words::kStart);
        QCOMPARE(first.size(), 1);
        // The bot's opening cell is known only once it has moved, so the row for a taken cell gets
        // its data here.
        if (data == QLatin1String("TAKEN"))
            data = first[0].data;
        // A copy, since the session's board could change in place during the next receive and a
        // reference would then compare equal to itself.
        const BoardState before = h.brain.session(alice)->board;
        QCOMPARE(h.brain.receive(from, k, data), QList<Outgoing>{});
        QCOMPARE(h.brain.session(alice)->board, before);
        QCOMPARE(h.brain.sessionCount(), 1);
        QVERIFY(!h.brain.session(QStringLiteral("eve")));
    }

    void outOfTurnAndAfterTheEnd()
    {
        Harness h(Level::Perfect, 2);
        const QString alice = QStringLiteral("alice");
        QVERIFY(h.open(alice));
        // Before any START there is no game to move in.
        QCOMPARE(h.brain.receive(alice, key(Key::GAME), QStringLiteral("MSC")), QList<Outgoing>{});
        PeerSide side;
        QVERIFY(h.play(alice, side, PeerKind::Perfect).ok);
        // Finished: a move into a free cell gets nothing until the next New Game.
        const BoardState before = h.brain.session(alice)->board;
        for (int c = 0; c < game::kCellCount; ++c)
            QCOMPARE(h.brain.receive(alice, key(Key::GAME), game::cellName(c)), QList<Outgoing>{});
        QCOMPARE(h.brain.session(alice)->board, before);
        // The session outlives the finished game: START alone brings a new first move, with no
        // second REQUESTS.
        QCOMPARE(h.brain.receive(alice, key(Key::GAME), words::kStart).size(), 1);
    }

    void sessionsKeepTheirOwnBoards()
    {
        Harness h(Level::Good, 9);
        QList<QString> nicks;
        QList<PeerSide> sides(50);
        for (int i = 0; i < 50; ++i) {
            nicks.append(QStringLiteral("p%1").arg(i));
            QVERIFY(h.open(nicks.last()));
        }
        // Interleaved: every peer starts, then each peer's moves go in turn with the others'.
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 50; ++i) {
                // Three rounds of fifty peers make 150 games. A move kept in the wrong session
                // would show up as a taken cell, a missing answer or a score that disagrees.
                const GameResult r = h.play(nicks[i], sides[i], PeerKind::Random);
                QVERIFY2(r.ok, qPrintable(r.why));
            }
        }
        for (int i = 0; i < 50; ++i) {
            // The peer's board is a mirror image: its PeerCells are the bot's OwnCells. The two
            // are swapped here to build the board the brain should hold.
            QCOMPARE(h.brain.session(nicks[i])->board,
                     (BoardState{sides[i].board.CellTaken, sides[i].board.PeerCells,
                                 sides[i].board.OwnCells}));
        }
        // The 51st is refused, and a refused nick has no session.
        const QString late = QStringLiteral("late");
        // The last value is the courtesy flag, which a DENIED carries and an ACCEPTS does not.
        QCOMPARE(h.brain.receive(late, key(Key::REQUESTS), late),
                 (QList<Outgoing>{{late, Key::DENIED, QStringLiteral("bot"), true}}));
        QVERIFY(!h.brain.session(late));
        // One that ends makes room.
        QCOMPARE(h.brain.receive(nicks[0], key(Key::ENDS), nicks[0]), QList<Outgoing>{});
        QVERIFY(!h.brain.session(nicks[0]));
        QVERIFY(h.open(late));
    }

    void movesInterleavedMidGame()
    {
        // Two peers mid-game at once: a move from one never lands on the other's board.
        Harness h(Level::Perfect, 4);
        const QString a = QStringLiteral("a"), b = QStringLiteral("b");
        QVERIFY(h.open(a));
        QVERIFY(h.open(b));
        const QString ma = h.brain.receive(a, key(Key::GAME), words::kStart)[0].data;
        const QString mb = h.brain.receive(b, key(Key::GAME), words::kStart)[0].data;
        const BoardState boardB = h.brain.session(b)->board;
        int free = 0;
        // Only the bot's opening cell is taken, so this stops at 0, or at 1 if the bot opened in
        // cell 0.
        while (game::cellName(free) == ma)
            ++free;
        QCOMPARE(h.brain.receive(a, key(Key::GAME), game::cellName(free)).size(), 1);
        QCOMPARE(h.brain.session(b)->board, boardB);
        // Seen from the brain, the move just received belongs to the peer, so it has to be in
        // PeerCells.
        QCOMPARE(h.brain.session(a)->board.PeerCells[size_t(free)], game::kSet);
        Q_UNUSED(mb);
    }

    void idlePeersAreEnded()
    {
        Harness h(Level::Good, 6);
        const QString a = QStringLiteral("a"), b = QStringLiteral("b");
        QVERIFY(h.open(a));
        h.now = 30000;
        QVERIFY(h.open(b));
        h.now = 59999;
        QCOMPARE(h.brain.sweep(), QList<Outgoing>{});
        h.now = 60000;
        // An idle time equal to the limit already counts: a was last heard at 0 and ends at 60000,
        // not at 59999. b, heard at 30000, has been idle for only half the limit and stays. sweep
        // both returns the ENDS and drops the session.
        QCOMPARE(h.brain.sweep(), (QList<Outgoing>{{a, Key::ENDS, QStringLiteral("bot")}}));
        QVERIFY(!h.brain.session(a));
        // Anything b sends keeps it: a chat line at 80 s moves its deadline to 140 s.
        h.now = 80000;
        QCOMPARE(h.brain.receive(b, key(Key::MESSAGE), QStringLiteral("hi")).size(), 1);
        h.now = 139999;
        QCOMPARE(h.brain.sweep(), QList<Outgoing>{});
        h.now = 140000;
        QCOMPARE(h.brain.sweep(), (QList<Outgoing>{{b, Key::ENDS, QStringLiteral("bot")}}));
        QCOMPARE(h.brain.sessionCount(), 0);
    }

    void chatAnswers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("score");
        QTest::newRow("score") << "score" << true;
        // Blanks around the word and its case must not matter.
        QTest::newRow("Score with blanks") << "  SCORE " << true;
        QTest::newRow("help") << "help" << false;
        QTest::newRow("anything else") << "make a move on BSR" << false;
        QTest::newRow("a move's name is no move") << "BSR" << false;
    }
    void chatAnswers()
    {
        QFETCH(QString, text);
        QFETCH(bool, score);
        Harness h(Level::Perfect, 8);
        const QString a = QStringLiteral("alice");
        QVERIFY(h.open(a));
        PeerSide side;
        // A game is played first so that the expected line comes from scores kept independently on
        // the peer's side.
        QVERIFY(h.play(a, side, PeerKind::Random).ok);
        const BoardState before = h.brain.session(a)->board;
        const QList<Outgoing> out = h.brain.receive(a, key(Key::MESSAGE), text);
        QCOMPARE(out.size(), 1);
        QCOMPARE(out[0].key, Key::MESSAGE);
        QVERIFY(out[0].courtesy);
        const QString line = QStringLiteral("Score: ") +
                             game::ScoreLine(QStringLiteral("bot"), side.botWins, a, side.ownWins);
        QVERIFY2(out[0].data.contains(line), qPrintable(out[0].data));
        // Each answer contains the score line, but only a request for the score gets that line and
        // nothing more; the others must also mention New Game.
        QCOMPARE(out[0].data == line, score);
        if (!score)
            QVERIFY(out[0].data.contains(QStringLiteral("New Game")));
        QCOMPARE(h.brain.session(a)->board, before);
    }

    void floodIsBounded()
    {
        // Ten thousand nicks asking, and each again: never more than maxSessions kept.
        Harness h(Level::Good, 10, 50);
        for (int i = 0; i < 10000; ++i) {
            const QString n = QStringLiteral("n%1").arg(i);
            h.brain.receive(n, key(Key::REQUESTS), n);
            h.brain.receive(n, key(Key::GAME), QStringLiteral("START"));
            h.brain.receive(n, key(Key::MESSAGE), QString(400, QLatin1Char('x')));
            QVERIFY(h.brain.sessionCount() <= 50);
        }
        // No ENDS is sent and sweep is not called, so the first fifty nicks, n0 to n49, keep their
        // sessions and the later ones are refused. That is why n0 can be used for the chat flood
        // below.
        QCOMPARE(h.brain.sessionCount(), 50);
        // One peer flooding its own session: each chat line one answer, never a new session.
        for (int i = 0; i < 10000; ++i)
            QCOMPARE(h.brain.receive(QStringLiteral("n0"), key(Key::MESSAGE), QStringLiteral("x"))
                         .size(),
                     1);
        QCOMPARE(h.brain.sessionCount(), 50);
    }

    // One client renaming itself to ask again and again gets two sessions, then DENIED; a
    // player from elsewhere still gets one. A peer's own request again restarts its session
    // and is not counted against its host.
    void sessionsPerUserAtHost()
    {
        Harness h(Level::Good, 13, 50);
        const QString squatter = QStringLiteral("~sq@squat.example");
        for (int i = 0; i < 50; ++i) {
            const QString n = QStringLiteral("sq%1").arg(i);
            const QList<Outgoing> out = h.brain.receive(n, key(Key::REQUESTS), n, squatter);
            QCOMPARE(out.size(), 1);
            // sq0 and sq1 fill the two places of this user and host; sq2 to sq49 are refused
            // although 48 of the 50 sessions are still free.
            QCOMPARE(out.first().key, i < 2 ? Key::ACCEPTS : Key::DENIED);
            QCOMPARE(out.first().courtesy, i >= 2);
        }
        QCOMPARE(h.brain.sessionCount(), 2);
        // sq1 already has a session, so asking again is accepted even with its host at the limit.
        QCOMPARE(
            h.brain
                .receive(QStringLiteral("sq1"), key(Key::REQUESTS), QStringLiteral("sq1"), squatter)
                .first()
                .key,
            Key::ACCEPTS);
        const QString real = QStringLiteral("player");
        QCOMPARE(h.brain.receive(real, key(Key::REQUESTS), real, QStringLiteral("p@elsewhere"))
                     .first()
                     .key,
                 Key::ACCEPTS);
        // Two for the squatter and one for the player: the repeated request from sq1 added none.
        QCOMPARE(h.brain.sessionCount(), 3);
        // Harness does not set this limit, so the 2 is the default that the loop above relies on.
        QCOMPARE(h.brain.config().maxSessionsPerHost, 2);
    }

    void restartedRequestStartsAfresh()
    {
        Harness h(Level::Perfect, 12);
        const QString a = QStringLiteral("alice");
        QVERIFY(h.open(a));
        PeerSide side;
        // A draw leaves botWins at 0, so games go on until the bot has won one; without that, the
        // check for a reset score would prove nothing.
        while (h.brain.session(a)->botWins == 0)
            QVERIFY(h.play(a, side, PeerKind::Random).ok);
        // Asked again with no ENDS in between. side still holds the old scores, so it would no
        // longer agree with the session in another play.
        QVERIFY(h.open(a));
        QCOMPARE(h.brain.session(a)->botWins, qint16(0));
        QCOMPARE(h.brain.session(a)->board, BoardState{});
        QCOMPARE(h.brain.sessionCount(), 1);
    }
};

// Runs the tests under a QCoreApplication, with no display needed. The moc file is included below
// because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestBotBrain)
#include "tst_bot_brain.moc"
