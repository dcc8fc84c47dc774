// The stand-in IRC client is the fixture most game tests rest on; these check that it reports
// what really happened, so that a test through it cannot pass by accident.
#include "bridge/command_channel.h"
#include "bridge/receive_buffers.h"
#include "support/standin_irc.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QtTest>

#include <thread>

using namespace std::chrono_literals;
using testsupport::StandinIrc;

// Each test builds its own client, and its own game side if it needs one, because what is tested
// is often that one of them is absent, stopped or started again.
class TestStandinIrc : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secondStandinOnTheSameServiceFails()
    {
        // The running first client holds the service name, so the second must report an error and
        // must not count as running afterwards.
        StandinIrc first;
        QVERIFY(first.start());
        StandinIrc second;
        QString error;
        QVERIFY(!second.start(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!second.isRunning());
    }

    void lineSignalAndWaitSeeEveryLine()
    {
        StandinIrc irc;
        QVERIFY(irc.start());
        QSignalSpy spy(&irc, &StandinIrc::lineReceived);
        CommandChannel channel;
        QVERIFY(channel.link(QStringLiteral("mIRC")));
        for (int i = 0; i < 5; ++i)
            QVERIFY(channel.SendCommand(QString::number(i)));
        // The recorded lines and the signal are checked separately. The spy is polled because its
        // count may lag behind the recorded lines.
        QVERIFY(irc.waitForLines(5));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 5, 10000);
        QCOMPARE(spy.at(4).at(0).toString(), QStringLiteral("4"));
        QCOMPARE(irc.lastLine(), QStringLiteral("4"));
        irc.clearLines();
        QCOMPARE(irc.lineCount(), 0);
        // This wait is meant to time out, so it is kept to 50 ms. It also shows that the five
        // cleared lines no longer count.
        QVERIFY(!irc.waitForLines(1, 50ms));
    }

    void deliveryToAbsentGameFails()
    {
        StandinIrc irc;
        QVERIFY(irc.start());
        // Nothing serves the buffers yet, so the delivery has to end as Failed with an error text
        // instead of staying Pending.
        const int d =
            irc.deliver(1, QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("TSC"));
        QVERIFY(!irc.waitForDelivery(d));
        QCOMPARE(irc.deliveryState(d), StandinIrc::Delivery::Failed);
        QVERIFY(!irc.deliveryError(d).isEmpty());
        QVERIFY(!irc.waitForDelivery(irc.deliver(5, QString(), QString(), QString())));

        // Once the game serves, the next delivery opens a new conversation and arrives.
        ReceiveBuffers buffers;
        QVERIFY(buffers.serve(nullptr));
        int runs = 0;
        buffers.setDispatcher([&](int) { ++runs; });
        QVERIFY(irc.waitForDelivery(
            irc.deliver(1, QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("TSC"))));
        QCOMPARE(runs, 1);
    }

    // Taken comes when the game's handler starts, Acknowledged only when it has returned.
    void takenBeforeAcknowledged()
    {
        StandinIrc irc;
        QVERIFY(irc.start());
        ReceiveBuffers buffers;
        QVERIFY(buffers.serve(nullptr));
        // Starts as Pending, so if the handler never ran, the last comparison would fail.
        StandinIrc::Delivery seenInHandler = StandinIrc::Delivery::Pending;
        int id = -1;
        buffers.setDispatcher([&](int) {
            // Polled, because the client may note the state a moment after the handler has
            // started. The handler stays inside this check until then, so Acknowledged cannot come
            // first.
            QTRY_COMPARE_WITH_TIMEOUT(irc.deliveryState(id), StandinIrc::Delivery::Taken, 10000);
            seenInHandler = irc.deliveryState(id);
        });
        // The handler reads id by reference, so the test relies on deliver() returning before the
        // handler runs. That happens during the wait below.
        id = irc.deliver(2, QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("TSC"));
        QVERIFY(irc.waitForDelivery(id));
        QCOMPARE(seenInHandler, StandinIrc::Delivery::Taken);
    }

    void gameGoneMidRunFailsThenRecovers()
    {
        StandinIrc irc;
        QVERIFY(irc.start());
        auto buffers = std::make_unique<ReceiveBuffers>();
        QVERIFY(buffers->serve(nullptr));
        QVERIFY(irc.waitForDelivery(
            irc.deliver(1, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"))));
        buffers.reset();
        QVERIFY(!irc.waitForDelivery(
            irc.deliver(1, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"))));
        buffers = std::make_unique<ReceiveBuffers>();
        QVERIFY(buffers->serve(nullptr));
        // Each evaluation sends a fresh message, so a first attempt that fails after the game's
        // return is allowed. All attempts carry the same texts, so the nick check holds however
        // many were needed.
        QTRY_VERIFY_WITH_TIMEOUT(
            irc.waitForDelivery(
                irc.deliver(1, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"))),
            10000);
        QCOMPARE(buffers->nick(1), QStringLiteral("a"));
    }

    // Stopping while a line is held neither hangs nor leaves the game waiting out its time-out.
    void stopWhileHolding()
    {
        StandinIrc irc;
        QVERIFY(irc.start());
        CommandChannel channel;
        QVERIFY(channel.link(QStringLiteral("mIRC")));
        irc.holdAcks();
        // SendCommand() blocks this thread while the line is held, so the stop has to come from
        // another one. waitForHeld(1) makes sure that the line has arrived before the client
        // stops.
        std::thread stopper([&irc] {
            if (irc.waitForHeld(1))
                irc.stop();
        });
        QElapsedTimer clock;
        clock.start();
        channel.SendCommand(QStringLiteral("/grwNICK")); // ACK or a closed link: either is honest
        stopper.join();
        QVERIFY(clock.elapsed() < 15000);
        QVERIFY(!irc.isRunning());
        // A held line is recorded although it was never released.
        QCOMPARE(irc.lines(), QStringList{QStringLiteral("/grwNICK")});
        // With the client stopped there is nothing to link to, so the next command must report
        // failure.
        QVERIFY(!channel.SendCommand(QStringLiteral("/grwNICK")));
    }

    void restartKeepsWhatWasRecorded()
    {
        StandinIrc irc;
        QVERIFY(irc.start());
        CommandChannel channel;
        QVERIFY(channel.link(QStringLiteral("mIRC")));
        QVERIFY(channel.SendCommand(QStringLiteral("one")));
        // Stopping drops the conversations but not the recorded lines, so lines() later shows
        // "one" from before the restart and "two" from after it.
        irc.stop();
        QCOMPARE(irc.conversationCount(), 0);
        QVERIFY(irc.start());
        // The channel links again by itself (tst_command_channel has the details).
        QVERIFY(channel.SendCommand(QStringLiteral("two")));
        QCOMPARE(irc.lines(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    }

    void otherServiceName()
    {
        StandinIrc irc(QStringLiteral("weechat"));
        QVERIFY(irc.start());
        CommandChannel channel;
        // Nobody serves this name. The failed link must leave the channel able to link to another
        // service, and "WeeChat" then finds "weechat" because letter case does not count.
        QVERIFY(!channel.link(QStringLiteral("mIRC")));
        QVERIFY(channel.link(QStringLiteral("WeeChat")));
        QVERIFY(channel.SendCommand(QStringLiteral("x")));
        QCOMPARE(irc.lines(), QStringList{QStringLiteral("x")});
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TestStandinIrc)
#include "tst_standin_irc.moc"
