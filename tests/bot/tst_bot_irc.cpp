// The real gridwick-bot on a real ngircd, played against over the raw wire: each peer is a
// bare IRC client sending the game's GRK+GRD pairs and keeping its board with the game's own
// board code.

#include "bot/strategy.h"
#include "game/board.h"
#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "support/test_main.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <memory>

using game::BoardState;
using game::Outcome;
using testsupport::IrcServerFixture;
using testsupport::RawIrcClient;

namespace {

// The limit in milliseconds for each single wait, not for a whole test.
constexpr int kWait = 20000;
const QString kBot = QStringLiteral("gwbot");

// One complete message of the game: the key comes from a GRK line and the data from the GRD line
// that follows it.
struct Pair
{
    QString key;
    QString data;
};

// One peer: its IRC client, where it has read up to, and its side of the game.
class Peer
{
public:
    // Only creates the client. connectPeer() has to connect and register it before anything is
    // sent.
    explicit Peer(const QString &nick) : client(std::make_unique<RawIrcClient>(nick)) {}

    // One message goes out as two PRIVMSG lines, each with its text between \x01 characters. For
    // GAME and BSR these are GRK GAME and then GRD BSR; the order matters, as the data belongs to
    // the key sent before it.
    void send(const QString &key, const QString &data)
    {
        const QByteArray to = "PRIVMSG " + kBot.toUtf8() + " :\x01";
        client->sendLine(to + "GRK " + key.toUtf8() + '\x01');
        client->sendLine(to + "GRD " + data.toUtf8() + '\x01');
    }

    // The next whole pair from the bot (after everything read so far), or nothing.
    std::optional<Pair> next()
    {
        // lines() gives everything received so far, and read is the index of the first line not
        // yet looked at. The unread lines are used up first, and only then is a new one awaited,
        // so a pair that arrived earlier isn't passed over.
        for (;;) {
            const QList<QByteArray> lines = client->lines();
            while (read < lines.size()) {
                // read moves on before the line is judged, so a line that completes a pair isn't
                // taken again on the next call.
                if (std::optional<Pair> got = take(lines[read++]))
                    return got;
            }
            // Any line ends the wait, including ones from the server that take() then drops. The
            // limit therefore starts anew with each line and isn't a limit for the whole call.
            if (!client->waitForLine([](const QByteArray &) { return true; }, kWait, read))
                return std::nullopt;
        }
    }

    // Feeds one raw line in and gives a pair only when that line completes one. Lines from other
    // senders, other commands and plain text are dropped and leave a held key as it is.
    std::optional<Pair> take(const QByteArray &line)
    {
        const qsizetype at = line.indexOf(" PRIVMSG ");
        // The exclamation mark ends the nick in the prefix, so a sender such as gwbot2 isn't taken
        // for the bot.
        if (!line.startsWith(':' + kBot.toUtf8() + '!') || at < 0)
            return std::nullopt;
        // The text begins after the first blank and colon that follow the command. From
        // ":gwbot!u@h PRIVMSG alice :" and a framed GRD BSR this leaves the framed part, and the
        // steps below strip the \x01 at both ends.
        QByteArray text = line.mid(line.indexOf(" :", at) + 2);
        if (!text.startsWith('\x01'))
            return std::nullopt;
        text = text.mid(1);
        if (text.endsWith('\x01'))
            text.chop(1);
        const QString t = QString::fromUtf8(text);
        if (t.startsWith(QLatin1String("GRK "))) {
            // A second GRK before any GRD replaces the first, so data is joined to the latest key.
            heldKey = t.mid(4);
        } else if (t.startsWith(QLatin1String("GRD ")) && !heldKey.isEmpty()) {
            // The key is used up with its data. A further GRD without a new GRK finds heldKey
            // empty and gives nothing.
            Pair pair{heldKey, t.mid(4)};
            heldKey.clear();
            return pair;
        }
        return std::nullopt;
    }

    std::unique_ptr<RawIrcClient> client;
    qsizetype read = 0;
    QString heldKey;
    // The board from the peer's side: its marks are the own cells and the bot's the peer cells.
    // The tests clear it for each new game, while the two win counts below run on.
    BoardState board;
    qint16 ownWins = 0;
    qint16 botWins = 0;
};

QString nickOf(const Peer &p)
{
    return p.client->nick();
}

} // namespace

class TestBotIrc : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        const QString why = IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }

    // Qt Test calls this before every test and every data row, so each starts with an empty server
    // on which the nicks are free again.
    void init()
    {
        m_server = std::make_unique<IrcServerFixture>(IrcServerFixture::Kind::Ngircd);
        QString error;
        QVERIFY2(m_server->start(&error), qPrintable(error));
    }

    // Runs after failed tests too. The bot is stopped while its server is still up, and killed
    // only if it hasn't finished in time. A test that never called startBot() leaves m_bot empty.
    void cleanup()
    {
        if (m_bot) {
            m_bot->terminate();
            if (!m_bot->waitForFinished(kWait))
                m_bot->kill();
            m_bot->waitForFinished(kWait);
        }
        m_bot.reset();
        m_server.reset();
    }

    void wholeGames_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<bool>("perfectPeer");
        QTest::addColumn<QString>("until"); // the outcome for the peer that ends the test
        QTest::newRow("perfect draws with a perfect peer") << "perfect" << true << "draw";
        QTest::newRow("perfect beats a random peer") << "perfect" << false << "loss";
        QTest::newRow("easy loses to a perfect peer") << "easy" << true << "win";
    }
    void wholeGames()
    {
        QFETCH(QString, level);
        QFETCH(bool, perfectPeer);
        QFETCH(QString, until);
        startBot({QStringLiteral("--level"), level});
        Peer alice(QStringLiteral("alice"));
        connectPeer(alice);
        openSession(alice);

        bot::Strategy mirror(bot::Level::Perfect, 21);
        QRandomGenerator random(22);
        bool reached = false;
        // Up to 40 games share one session, so the scores add up on both sides. The first game
        // with the wanted outcome ends the test.
        for (int g = 0; g < 40 && !reached; ++g) {
            game::ClearBoard(alice.board);
            alice.send(QStringLiteral("GAME"), QStringLiteral("START"));
            Outcome outcome = Outcome::None;
            while (outcome == Outcome::None) {
                // The bot moves first after START, and answers every move.
                const std::optional<Pair> move = alice.next();
                QVERIFY2(move, "no move from the bot");
                QCOMPARE(move->key, QStringLiteral("GAME"));
                const std::optional<int> cell = game::cellIndex(move->data);
                QVERIFY2(cell, qPrintable(move->data));
                // A cell that is already taken on her board would mean that the two boards have
                // drifted apart, so this is checked before the mark is placed.
                QCOMPARE(alice.board.CellTaken[size_t(*cell)], game::kClear);
                game::placePeer(alice.board, *cell);
                outcome = game::findLossOrDraw(alice.board);
                if (outcome == Outcome::Loss)
                    alice.botWins = game::countedWin(alice.botWins);
                if (outcome != Outcome::None)
                    break;
                int mine = 0;
                if (perfectPeer) {
                    mine = *mirror.choose(alice.board, 1); // her own cells are OwnCells
                } else {
                    QList<int> free;
                    for (int c = 0; c < game::kCellCount; ++c)
                        if (alice.board.CellTaken[size_t(c)] == game::kClear)
                            free.append(c);
                    mine = free[qsizetype(random.bounded(quint32(free.size())))];
                }
                game::placeOwn(alice.board, mine);
                // Her move is sent before it is judged, so the bot also gets the one that ends the
                // game and can count it. The loop then stops without calling next(), as no move is
                // due in return.
                alice.send(QStringLiteral("GAME"), game::cellName(mine));
                outcome = game::findWinOrDraw(alice.board);
                if (outcome == Outcome::Win)
                    alice.ownWins = game::countedWin(alice.ownWins);
            }
            if (level == QLatin1String("perfect"))
                QVERIFY2(outcome != Outcome::Win, "the perfect bot lost");
            // Both sides' scores agree after every game; the answer to "score" also shows
            // that the bot sent no move into the finished game (it comes next, alone).
            alice.send(QStringLiteral("MESSAGE"), QStringLiteral("score"));
            const std::optional<Pair> score = alice.next();
            QVERIFY(score);
            QCOMPARE(score->key, QStringLiteral("MESSAGE"));
            // The whole text is compared, so a single missed or doubled count on either side fails
            // here, in the very game where it happened.
            QCOMPARE(score->data, QStringLiteral("Score: ") +
                                      game::ScoreLine(kBot, alice.botWins, QStringLiteral("alice"),
                                                      alice.ownWins));
            const QString name = outcome == Outcome::Draw  ? QStringLiteral("draw")
                                 : outcome == Outcome::Win ? QStringLiteral("win")
                                                           : QStringLiteral("loss");
            reached = name == until;
        }
        QVERIFY2(reached, qPrintable(QStringLiteral("never a %1 in 40 games").arg(until)));
    }

    void badInputGetsNothing()
    {
        startBot({QStringLiteral("--level"), QStringLiteral("perfect")});
        Peer eve(QStringLiteral("eve"));
        connectPeer(eve);
        // Without a session: moves, chat, START and a REQUESTS naming someone else.
        eve.send(QStringLiteral("GAME"), QStringLiteral("MSC"));
        eve.send(QStringLiteral("GAME"), QStringLiteral("START"));
        eve.send(QStringLiteral("MESSAGE"), QStringLiteral("help"));
        eve.send(QStringLiteral("REQUESTS"), QStringLiteral("alice"));
        // A framed request of another kind, with no GRK or GRD in it. Nothing that comes back for
        // it could pass as a pair, since take() lets only those two through.
        eve.client->sendLine("PRIVMSG " + kBot.toUtf8() + " :\x01VERSION\x01");
        openSession(eve); // the first thing eve ever gets is this ACCEPTS

        eve.send(QStringLiteral("GAME"), QStringLiteral("START"));
        const std::optional<Pair> first = eve.next();
        QVERIFY(first);
        // Finds the first cell that the bot hasn't taken. Only one is taken so far, so the result
        // is 0 or 1.
        int free = 0;
        while (game::cellName(free) == first->data)
            ++free;
        // Not cell names, the bot's own cell, and a lone GRD: all get nothing.
        for (const QString &bad :
             {QStringLiteral("XYZ"), QStringLiteral("msc"), QStringLiteral(""), first->data})
            eve.send(QStringLiteral("GAME"), bad);
        // The GRK of the last bad move was used up by its own GRD. This one names a free cell, so
        // the lack of a key is all that keeps it from being a move.
        eve.client->sendLine("PRIVMSG " + kBot.toUtf8() + " :\x01GRD " +
                             game::cellName(free).toUtf8() + '\x01');
        // Then a real move: the next pair is the answer to it, into a cell still free.
        int mine = free;
        eve.send(QStringLiteral("GAME"), game::cellName(mine));
        const std::optional<Pair> answer = eve.next();
        QVERIFY(answer);
        QCOMPARE(answer->key, QStringLiteral("GAME"));
        // By now the bot's first cell and her own are taken, so an answer naming either of them
        // would be a move into a taken cell.
        QVERIFY(answer->data != first->data && answer->data != game::cellName(mine));
        // Its score shows one game on: nothing else was counted.
        eve.send(QStringLiteral("MESSAGE"), QStringLiteral("score"));
        const std::optional<Pair> score = eve.next();
        QVERIFY(score);
        // A second move from the bot in the meantime would be read here in place of the chat
        // answer, and its key would be GAME.
        QCOMPARE(score->key, QStringLiteral("MESSAGE"));

        // ENDS ends it: a move after it gets nothing, and a new request is answered.
        eve.send(QStringLiteral("ENDS"), QStringLiteral("eve"));
        // The session is gone, so this START must stay unanswered. If it got a move, openSession()
        // would read that first and fail on the key.
        eve.send(QStringLiteral("GAME"), QStringLiteral("START"));
        openSession(eve);
    }

    void pastMaxSessionsDenied()
    {
        startBot({QStringLiteral("--max-sessions"), QStringLiteral("2")});
        std::vector<std::unique_ptr<Peer>> peers;
        // All three are connected before the first request. A connection alone takes up no
        // session, so p3 can still be the one too many.
        for (const char *n : {"p1", "p2", "p3"}) {
            peers.push_back(std::make_unique<Peer>(QString::fromLatin1(n)));
            connectPeer(*peers.back());
        }
        openSession(*peers[0]);
        openSession(*peers[1]);
        peers[2]->send(QStringLiteral("REQUESTS"), QStringLiteral("p3"));
        const std::optional<Pair> denied = peers[2]->next();
        QVERIFY(denied);
        QCOMPARE(denied->key, QStringLiteral("DENIED"));
        // One ends; now there is room. p1's ENDS and p3's request travel on two connections,
        // so the server may hand them on in either order: p3 asks until it is accepted.
        peers[0]->send(QStringLiteral("ENDS"), QStringLiteral("p1"));
        bool accepted = false;
        for (int attempt = 0; attempt < 50 && !accepted; ++attempt) {
            peers[2]->send(QStringLiteral("REQUESTS"), QStringLiteral("p3"));
            // Each request gets one answer, either ACCEPTS or DENIED. Reading one pair per request
            // keeps the two in step, so no old DENIED is left over to be read as a move later.
            const std::optional<Pair> got = peers[2]->next();
            QVERIFY2(got, "no answer to REQUESTS");
            accepted = got->key == QLatin1String("ACCEPTS");
            if (!accepted)
                QCOMPARE(got->key, QStringLiteral("DENIED"));
        }
        QVERIFY(accepted);
        // The two left play on their own boards, moves interleaved.
        peers[1]->send(QStringLiteral("GAME"), QStringLiteral("START"));
        peers[2]->send(QStringLiteral("GAME"), QStringLiteral("START"));
        // Each of the two reads only its own connection, so both must have been sent an opening
        // move of their own.
        QVERIFY(peers[1]->next());
        QVERIFY(peers[2]->next());
    }

    void fiftySessionsAtOnce()
    {
        // Fifty peers on fifty connections, their games interleaved move by move: each peer's
        // answers always land on its own board's free cells, to the end of every game.
        startBot({QStringLiteral("--level"), QStringLiteral("good")});
        // All fifty have connected and been accepted before the first START, so the games begin
        // with every session open.
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 50; ++i) {
            peers.push_back(std::make_unique<Peer>(QStringLiteral("q%1").arg(i)));
            connectPeer(*peers.back());
            openSession(*peers.back());
        }
        for (auto &p : peers) {
            game::ClearBoard(p->board);
            p->send(QStringLiteral("GAME"), QStringLiteral("START"));
        }
        QRandomGenerator random(41);
        // open is the number of entries in over that are still false. A peer that is over is
        // skipped in both halves of the round, so its flag is set and open lowered just once.
        std::vector<bool> over(peers.size(), false);
        qsizetype open = qsizetype(peers.size());
        while (open > 0) {
            // Every peer still playing reads the bot's move, then all answer, in turn.
            for (size_t i = 0; i < peers.size(); ++i) {
                if (over[i])
                    continue;
                Peer &p = *peers[i];
                const std::optional<Pair> move = p.next();
                QVERIFY2(move, qPrintable(QStringLiteral("no move for %1").arg(nickOf(p))));
                QCOMPARE(move->key, QStringLiteral("GAME"));
                const std::optional<int> cell = game::cellIndex(move->data);
                QVERIFY(cell);
                QCOMPARE(p.board.CellTaken[size_t(*cell)], game::kClear);
                game::placePeer(p.board, *cell);
                // The bot's move ended this game. The peer sends nothing more in it, so no further
                // answer from the bot is due.
                if (game::findLossOrDraw(p.board) != Outcome::None) {
                    over[i] = true;
                    --open;
                }
            }
            // The replies go out only after every peer has read its move, so the bot has the moves
            // of many sessions waiting at once and must tell them apart by sender.
            for (size_t i = 0; i < peers.size(); ++i) {
                if (over[i])
                    continue;
                Peer &p = *peers[i];
                QList<int> free;
                for (int c = 0; c < game::kCellCount; ++c)
                    if (p.board.CellTaken[size_t(c)] == game::kClear)
                        free.append(c);
                // The list can't be empty: a bot move that filled the board would have been a
                // draw, and the peer would have been skipped.
                const int mine = free[qsizetype(random.bounded(quint32(free.size())))];
                game::placeOwn(p.board, mine);
                p.send(QStringLiteral("GAME"), game::cellName(mine));
                if (game::findWinOrDraw(p.board) != Outcome::None) {
                    over[i] = true;
                    --open;
                }
            }
        }
        // The fifty-first is refused.
        Peer late(QStringLiteral("late"));
        // All games are over, but nobody has sent ENDS. The finished sessions still hold their
        // places, which is why there is none left for this peer.
        connectPeer(late);
        late.send(QStringLiteral("REQUESTS"), QStringLiteral("late"));
        const std::optional<Pair> denied = late.next();
        QVERIFY(denied);
        QCOMPARE(denied->key, QStringLiteral("DENIED"));
    }

    // A peer flooding START at the bot's default pacing: the others' moves are answered, each
    // in its turn between the flood's answers, and nothing is dropped from the queue.
    void floodOfStartsKeepsTheOthersMoves()
    {
        startBot({}, true);
        Peer flood(QStringLiteral("flood"));
        connectPeer(flood);
        openSession(flood);
        std::vector<std::unique_ptr<Peer>> victims;
        for (int i = 0; i < 4; ++i) {
            victims.push_back(std::make_unique<Peer>(QStringLiteral("victim%1").arg(i)));
            connectPeer(*victims.back());
            openSession(*victims.back());
            victims.back()->send(QStringLiteral("GAME"), QStringLiteral("START"));
            const std::optional<Pair> first = victims.back()->next();
            QVERIFY2(first && first->key == QLatin1String("GAME"), "no first move");
            game::ClearBoard(victims.back()->board);
            game::placePeer(victims.back()->board, *game::cellIndex(first->data));
        }
        QByteArray burst;
        for (int i = 0; i < 300; ++i)
            burst += "PRIVMSG " + kBot.toUtf8() + " :\x01GRK GAME\x01\r\nPRIVMSG " + kBot.toUtf8() +
                     " :\x01GRD START\x01\r\n";
        flood.client->sendRaw(burst);
        // Each victim moves into a free cell while the flood waits for its answers.
        for (auto &v : victims) {
            for (int c = 0; c < game::kCellCount; ++c) {
                if (v->board.CellTaken[size_t(c)] == game::kClear) {
                    game::placeOwn(v->board, c);
                    v->send(QStringLiteral("GAME"), game::cellName(c));
                    break;
                }
            }
        }
        for (auto &v : victims) {
            const std::optional<Pair> answer = v->next();
            QVERIFY2(answer, qPrintable(QStringLiteral("no answer for %1").arg(nickOf(*v))));
            QCOMPARE(answer->key, QStringLiteral("GAME"));
            QCOMPARE(v->board.CellTaken[size_t(*game::cellIndex(answer->data))], game::kClear);
        }
        const QByteArray err = m_bot->readAllStandardError();
        QVERIFY2(!err.contains("dropped"), err.constData());
    }

    // One connection renaming itself to ask again and again takes two sessions; a player from
    // elsewhere still gets one, and the squatter no more than that.
    void renamingClientTakesTwoSessions()
    {
        startBot({});
        Peer squatter(QStringLiteral("sq0"));
        connectPeer(squatter);
        int accepted = 0;
        for (int i = 0; i < 50; ++i) {
            const QByteArray nick = "sq" + QByteArray::number(i);
            if (i > 0) {
                squatter.client->sendLine("NICK " + nick);
                QVERIFY(squatter.client->waitForLine(
                    [&](const QByteArray &l) { return l.endsWith(" NICK :" + nick); }, kWait,
                    squatter.read));
            }
            squatter.send(QStringLiteral("REQUESTS"), QString::fromLatin1(nick));
            const std::optional<Pair> got = squatter.next();
            QVERIFY2(got, "no answer to REQUESTS");
            accepted += got->key == QLatin1String("ACCEPTS") ? 1 : 0;
        }
        QCOMPARE(accepted, 2);
        Peer player(QStringLiteral("player"));
        connectPeer(player);
        openSession(player);
    }

    // Each row adds one option that must be turned down to a command line that is otherwise
    // complete.
    void optionsRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("level") << QStringList{QStringLiteral("--level"), QStringLiteral("hard")};
        QTest::newRow("sessions 0")
            << QStringList{QStringLiteral("--max-sessions"), QStringLiteral("0")};
        QTest::newRow("idle x") << QStringList{QStringLiteral("--idle-minutes"),
                                               QStringLiteral("x")};
        QTest::newRow("service") << QStringList{QStringLiteral("--service"), QStringLiteral("m")};
        QTest::newRow("password") << QStringList{QStringLiteral("--password"), QStringLiteral("s")};
    }
    void optionsRefused()
    {
        QFETCH(QStringList, args);
        QProcess p;
        // The server is running and its address is correct, so the bot could register if it
        // accepted the option. The exit code 2 thus comes from the added arguments and not from a
        // failed connection.
        p.start(testsupport::binDir() + QStringLiteral("/gridwick-bot"),
                QStringList{QStringLiteral("--server"), m_server->address(),
                            QStringLiteral("--nick"), kBot} +
                    args);
        QVERIFY(p.waitForFinished(kWait));
        QCOMPARE(p.exitCode(), 2);
        // The refusal has to come before the bot logs on, so the message that startBot() waits for
        // must not appear.
        QVERIFY(!p.readAllStandardError().contains("registered"));
    }

private:
    // paced: the bot's default pacing rather than none.
    void startBot(const QStringList &extra, bool paced = false)
    {
        m_bot = std::make_unique<QProcess>();
        m_bot->setProcessChannelMode(QProcess::SeparateChannels);
        m_bot->start(testsupport::binDir() + QStringLiteral("/gridwick-bot"),
                     QStringList{QStringLiteral("--server"), m_server->address(),
                                 QStringLiteral("--nick"), kBot} +
                         (paced ? QStringList() : testsupport::fastPacing()) + extra);
        QVERIFY(m_bot->waitForStarted(kWait));
        QByteArray err;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         err += m_bot->readAllStandardError();
                         return err.contains("registered as " + kBot.toUtf8());
                     },
                     kWait),
                 err.constData());
    }

    void connectPeer(Peer &p)
    {
        QString error;
        QVERIFY2(p.client->connectAndRegister(m_server->port(), &error), qPrintable(error));
    }

    // Needs a registered peer with no unread pair from the bot. It reads just the next one, so any
    // answer the bot should not have sent earlier makes this fail, and the tests for silence rely
    // on that.
    void openSession(Peer &p)
    {
        p.send(QStringLiteral("REQUESTS"), nickOf(p));
        const std::optional<Pair> got = p.next();
        QVERIFY2(got, "no answer to REQUESTS");
        QCOMPARE(got->key, QStringLiteral("ACCEPTS"));
        QCOMPARE(got->data, kBot);
    }

    // Both belong to one test run: init() makes the server, startBot() the process, and cleanup()
    // releases the process first.
    std::unique_ptr<IrcServerFixture> m_server;
    std::unique_ptr<QProcess> m_bot;
};

GRIDWICK_TEST_GUILESS_MAIN(TestBotIrc)
#include "tst_bot_irc.moc"
