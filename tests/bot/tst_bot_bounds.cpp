// What a flood can make the bot keep: fed through the IRC client's own signal, with the client
// never connected, so that every answer stays in its bounded queue.

#include "bot/bot_runner.h"
#include "companion/net/irc_client.h"

#include <QTest>

using words::Key;

namespace {

ctcp::Request grk(Key key)
{
    return {QStringLiteral("GRK"), words::keyWord(key)};
}
ctcp::Request grd(const QString &data)
{
    return {QStringLiteral("GRD"), data};
}

} // namespace

class TestBotBounds : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void unpairedKeysStayBounded()
    {
        IrcSettings settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.nick = QStringLiteral("gwbot");
        IrcClient client(settings);
        BotRunner runner(client, bot::Brain::Config{});
        auto from = [&](const QString &nick, const ctcp::Request &r) {
            Q_EMIT client.ctcpRequestFrom(nick + QStringLiteral("!u@h"), r, 0);
        };
        // A peer with a session before the flood.
        const QString peer = QStringLiteral("alice");
        from(peer, grk(Key::REQUESTS));
        from(peer, grd(peer));
        QCOMPARE(runner.brain().sessionCount(), qsizetype(1));
        // Many strangers each leaving a key without its data.
        for (int i = 0; i < 20000; ++i) {
            from(QStringLiteral("k%1").arg(i), grk(Key::GAME));
            QVERIFY(runner.pairer().trackedSenders() <= BotRunner::kMaxSenders);
        }
        QCOMPARE(runner.pairer().trackedSenders(), BotRunner::kMaxSenders);
        QCOMPARE(runner.brain().sessionCount(), qsizetype(1));
        // Her game goes on through it: START gets the bot's move (waiting its turn in the
        // bot's queue: the client, not connected here, holds the ACCEPTS).
        QVERIFY(!runner.answers().moveWaiting(peer));
        from(peer, grk(Key::GAME));
        from(peer, grd(words::kStart));
        QVERIFY(runner.answers().moveWaiting(peer));
        QCOMPARE(client.queuedUnits(), 1);
        QVERIFY(runner.brain().session(peer)->playing);
        QVERIFY(runner.peerPairer().trackedSenders() <= runner.peerPairer().maxSenders());
    }

    void floodsStayBounded()
    {
        IrcSettings settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.nick = QStringLiteral("gwbot");
        IrcClient client(settings);
        bot::Brain::Config config;
        config.maxSessions = 50;
        BotRunner runner(client, config);
        // Each nick a user of its own host: one host gets two sessions at most.
        auto from = [&](const QString &nick, const ctcp::Request &r) {
            Q_EMIT client.ctcpRequestFrom(
                nick + QStringLiteral("!u@") + nick + QStringLiteral(".h"), r, 0);
        };
        // What waits in the bot's own queue: a move, an ACCEPTS and an ENDS a session at most,
        // and the courtesies' bound.
        const qsizetype mostWaiting = 3 * config.maxSessions + bot::AnswerQueue::kMaxCourtesy;

        // Many asking for a session, then chatting and starting games.
        for (int i = 0; i < 20000; ++i) {
            const QString n = QStringLiteral("r%1").arg(i);
            from(n, grk(Key::REQUESTS));
            from(n, grd(n));
            from(n, grk(Key::GAME));
            from(n, grd(words::kStart));
            from(n, grk(Key::MESSAGE));
            from(n, grd(QString(400, QLatin1Char('x'))));
            QVERIFY(runner.brain().sessionCount() <= 50);
            QVERIFY(client.queuedUnits() <= 1);
            QVERIFY(runner.answers().size() <= mostWaiting);
        }
        QCOMPARE(runner.brain().sessionCount(), qsizetype(50));
        // Every answer went out as a whole pair: no key is left waiting for its data.
        QCOMPARE(runner.outPairer().heldKeys(), qsizetype(0));

        // One peer with a session flooding chat: one chat answer of its waits, and its
        // session stays one.
        const QString peer = QStringLiteral("r0");
        for (int i = 0; i < 20000; ++i) {
            from(peer, grk(Key::MESSAGE));
            from(peer, grd(QStringLiteral("score")));
        }
        QVERIFY(client.queuedUnits() <= 1);
        QVERIFY(runner.answers().size() <= mostWaiting);
        QCOMPARE(runner.brain().sessionCount(), qsizetype(50));
        QVERIFY(runner.pairer().trackedSenders() <= runner.pairer().maxSenders());
        QVERIFY(runner.peerPairer().trackedSenders() <= runner.peerPairer().maxSenders());
    }
};

QTEST_GUILESS_MAIN(TestBotBounds)
#include "tst_bot_bounds.moc"
