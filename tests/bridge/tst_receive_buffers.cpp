/*
 * Runs a real ReceiveBuffers against a StandinIrc and checks which pokes and local writes run the
 * dispatcher, in what order and with what contents. init() serves the buffers, then starts the
 * client; its dispatcher reads the buffer back during the run and adds the result to m_runs as one
 * string. Tests poke with deliver() or pokeGame(), wait until the delivery is settled, and compare
 * m_runs with strings built by the same run() helper. Two tests install a dispatcher of their own
 * to clear a buffer or wait in an event loop from inside a run.
 */
#include "bridge/receive_buffers.h"
#include "support/standin_irc.h"
#include "support/test_main.h"

#include <QEventLoop>
#include <QtTest>

using testsupport::StandinIrc;

namespace {

// What the dispatcher saw when it ran: "n nick/key/data".
QString run(int n, const QString &nick, const QString &key, const QString &data)
{
    // The three texts go in with one arg() call, so a percent sign in a nick or in data is not
    // taken for a later placeholder. run(2, "bob", "GAME", "TSL") gives "2 bob/GAME/TSL"; the
    // leading number and blank are also what the in-order test filters by.
    return QStringLiteral("%1 %2/%3/%4").arg(n).arg(nick, key, data);
}

} // namespace

class TestReceiveBuffers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test and each data row, so all of them start with empty buffers and no
    // recorded runs.
    void init()
    {
        m_buffers = std::make_unique<ReceiveBuffers>();
        m_runs.clear();
        // The buffer is read during the run, not after the test, so the record shows what a
        // handler would find at that moment.
        m_buffers->setDispatcher([this](int n) {
            m_runs.append(run(n, m_buffers->nick(n), m_buffers->key(n), m_buffers->data(n)));
        });
        QString error;
        QVERIFY2(m_buffers->serve(&error), qPrintable(error));
        m_irc = std::make_unique<StandinIrc>();
        QVERIFY(m_irc->start());
    }
    void cleanup()
    {
        // The client goes first, so the service it talks to outlives it. Resetting m_buffers is
        // harmless when a test has already done so.
        m_irc.reset();
        m_buffers.reset();
    }

    void dataPokeRunsDispatcherForItsBuffer_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("data");
        for (int n = 1; n <= ReceiveBuffers::kCount; ++n)
            QTest::addRow("buffer %d", n) << n << QStringLiteral("TSC");
        // Leading, double and trailing blanks have to come through unchanged.
        QTest::newRow("data with spaces") << 2 << QStringLiteral("  hello  there ");
        // The buffer is empty before this poke and stays empty, yet a run is expected: "3
        // bob/GAME/".
        QTest::newRow("empty data") << 3 << QString();
    }
    void dataPokeRunsDispatcherForItsBuffer()
    {
        QFETCH(int, n);
        QFETCH(QString, data);
        // One delivery fills nick, key and data but must give exactly one run that already shows
        // all three. So nick and key have to be in place before the data arrives, and must not run
        // anything themselves.
        const int d = m_irc->deliver(n, QStringLiteral("bob"), QStringLiteral("GAME"), data);
        QVERIFY(m_irc->waitForDelivery(d));
        QCOMPARE(m_runs, QStringList{run(n, QStringLiteral("bob"), QStringLiteral("GAME"), data)});
        for (int other = 1; other <= ReceiveBuffers::kCount; ++other) {
            if (other != n)
                QVERIFY(m_buffers->data(other).isEmpty());
        }
    }

    // An ignored message stays in its buffer; the next one may carry the same text.
    void sameTextTwiceRunsTwice()
    {
        // A poke counts even when the text is unchanged, unlike setData(), where
        // localWritesCountOnlyRealChanges() expects no second run for the same text.
        for (int i = 0; i < 2; ++i)
            QVERIFY(m_irc->waitForDelivery(m_irc->deliver(
                1, QStringLiteral("bob"), QStringLiteral("MESSAGE"), QStringLiteral("hi"))));
        const QString hi =
            run(1, QStringLiteral("bob"), QStringLiteral("MESSAGE"), QStringLiteral("hi"));
        QCOMPARE(m_runs, (QStringList{hi, hi}));
    }

    void nickAndKeyPokesRunNothing_data()
    {
        QTest::addColumn<QString>("item");
        QTest::newRow("NICK1") << QStringLiteral("NICK1");
        QTest::newRow("KEY4") << QStringLiteral("KEY4");
        QTest::newRow("lower case nick2") << QStringLiteral("nick2");
    }
    void nickAndKeyPokesRunNothing()
    {
        QFETCH(QString, item);
        const int d = m_irc->pokeGame(1, item, QStringLiteral("carol"));
        QVERIFY(m_irc->waitForDelivery(d));
        QVERIFY(m_runs.isEmpty());
        // The last character of the item name is the buffer number: "nick2" gives 2, so "carol" is
        // looked for in buffer 2.
        const int n = item.right(1).toInt();
        QVERIFY(m_buffers->nick(n) == QStringLiteral("carol") ||
                m_buffers->key(n) == QStringLiteral("carol"));
    }

    // Item names compare without regard to letter case, as every link name does.
    void lowerCaseDataItemRunsDispatcher()
    {
        // The item name picks the buffer: "data3" fills buffer 3 although the first argument is 1.
        QVERIFY(m_irc->waitForDelivery(
            m_irc->pokeGame(1, QStringLiteral("data3"), QStringLiteral("x"))));
        QCOMPARE(m_runs.size(), 1);
        // Nick and key are empty because only the data item was poked.
        QCOMPARE(m_runs, QStringList{run(3, QString(), QString(), QStringLiteral("x"))});
        QCOMPARE(m_buffers->data(3), QStringLiteral("x"));
    }

    // Exactly the twelve buffer items are served.
    void otherItemsAreRefused_data()
    {
        QTest::addColumn<QString>("item");
        // Numbers just outside 1 to 4, names without a number, unrelated names and the empty name.
        // "DATA1 " shows that names are matched whole, without trimming.
        for (const char *item : {"DATA0", "DATA5", "NICK", "CMDSEND", "CHATLOG", "", "DATA1 "})
            QTest::newRow(*item ? item : "empty") << QString::fromLatin1(item);
    }
    void otherItemsAreRefused()
    {
        QFETCH(QString, item);
        const int d = m_irc->pokeGame(1, item, QStringLiteral("x"));
        QVERIFY(!m_irc->waitForDelivery(d));
        // The state must be Failed, so a poke that was still waiting when the wait ended would not
        // pass as refused.
        QCOMPARE(m_irc->deliveryState(d), StandinIrc::Delivery::Failed);
        QVERIFY(m_runs.isEmpty());
        // The conversation survives a refused poke.
        QVERIFY(m_irc->waitForDelivery(
            m_irc->deliver(1, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"))));
        QCOMPARE(m_runs.size(), 1);
    }

    void clearOfFilledBufferRunsDispatcherOnceMore()
    {
        QVERIFY(m_irc->waitForDelivery(m_irc->deliver(
            2, QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("TSL"))));
        // The run comes from the data changing from "TSL" to empty. Its record is "2 //", so nick
        // and key must be emptied before the dispatcher is called.
        m_buffers->clear(2);
        QCOMPARE(m_runs, (QStringList{run(2, QStringLiteral("bob"), QStringLiteral("GAME"),
                                          QStringLiteral("TSL")),
                                      run(2, QString(), QString(), QString())}));
        // An empty buffer cleared again changes nothing.
        m_buffers->clear(2);
        QCOMPARE(m_runs.size(), 2);
    }

    // The dispatcher empties its buffer from inside its own run: the nested run sees it empty.
    void clearInsideDispatcherNests()
    {
        std::vector<QString> seen;
        // The isEmpty() test ends the recursion: the first run sees "ENDS/x" and clears, the
        // nested run sees "/" and does not clear again. This dispatcher replaces the one from
        // init(), so m_runs stays empty here.
        m_buffers->setDispatcher([&](int n) {
            seen.push_back(m_buffers->key(n) + QLatin1Char('/') + m_buffers->data(n));
            if (!m_buffers->data(n).isEmpty())
                m_buffers->clear(n);
        });
        QVERIFY(m_irc->waitForDelivery(
            m_irc->deliver(1, QStringLiteral("bob"), QStringLiteral("ENDS"), QStringLiteral("x"))));
        QCOMPARE(seen, (std::vector<QString>{QStringLiteral("ENDS/x"), QStringLiteral("/")}));
        QVERIFY(m_buffers->nick(1).isEmpty());
    }

    void localWritesCountOnlyRealChanges()
    {
        // Of these four writes only the first gives a run: the second repeats the text, and nick
        // and key do not run the dispatcher. The record is "1 //abc" because nick and key were
        // still empty at that moment.
        m_buffers->setData(1, QStringLiteral("abc"));
        m_buffers->setData(1, QStringLiteral("abc"));
        m_buffers->setNick(1, QStringLiteral("n"));
        m_buffers->setKey(1, QStringLiteral("k"));
        QCOMPARE(m_runs, QStringList{run(1, QString(), QString(), QStringLiteral("abc"))});
        QCOMPARE(m_buffers->nick(1), QStringLiteral("n"));
        QCOMPARE(m_buffers->key(1), QStringLiteral("k"));
        // Out of range buffers are ignored, not a crash.
        m_buffers->setData(0, QStringLiteral("x"));
        // Buffers count from 1 to 4, so 0, 5 and 9 all fall outside. Writing and clearing do
        // nothing there, and reading gives an empty string.
        m_buffers->setData(5, QStringLiteral("x"));
        m_buffers->clear(9);
        QCOMPARE(m_buffers->data(5), QString());
        QCOMPARE(m_runs.size(), 1);
    }

    // Buffer 2 is handled while buffer 1's handler waits in a nested loop (a modal box).
    void otherBufferIsHandledWhileOneWaits()
    {
        std::vector<QString> order;
        m_buffers->setDispatcher([&](int n) {
            order.push_back(QStringLiteral("start %1").arg(n));
            if (n == 1) {
                QEventLoop box;
                // Sent while buffer 1's handler is still on the stack, so this message can be
                // handled only by the nested loop below. The ten-second timer ends that loop if it
                // never is.
                const int d = m_irc->deliver(2, QStringLiteral("carol"), QStringLiteral("MESSAGE"),
                                             QStringLiteral("meanwhile"));
                // Re-entrancy: buffer 2's run happens inside this loop.
                QTimer::singleShot(10000, &box, &QEventLoop::quit);
                QTimer poll;
                // Acknowledged means that buffer 2's handler has returned, which is why "end 2"
                // must come before "end 1".
                QObject::connect(&poll, &QTimer::timeout, &box, [&] {
                    if (m_irc->deliveryState(d) == StandinIrc::Delivery::Acknowledged)
                        box.quit();
                });
                poll.start(5);
                box.exec();
                // Buffer 1 still holds its own message after the nested run.
                QCOMPARE(m_buffers->data(1), QStringLiteral("first"));
            }
            // A failed QCOMPARE above leaves only this lambda, so "end 1" would then be missing
            // from the order as well.
            order.push_back(QStringLiteral("end %1").arg(n));
        });
        const int d1 = m_irc->deliver(1, QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                      QStringLiteral("first"));
        QVERIFY(m_irc->waitForDelivery(d1));
        QCOMPARE(order, (std::vector<QString>{QStringLiteral("start 1"), QStringLiteral("start 2"),
                                              QStringLiteral("end 2"), QStringLiteral("end 1")}));
        QCOMPARE(m_buffers->data(2), QStringLiteral("meanwhile"));
    }

    // Many messages over all four buffers: each buffer's arrive in order, with their senders.
    void pokesFromTheStandinReachTheDispatcherInOrder()
    {
        // Sent without waiting in between, so messages queue up. Message i goes to buffer 1 + i %
        // 4: number 5 goes to buffer 2.
        for (int i = 0; i < 20; ++i)
            m_irc->deliver(1 + i % 4, QStringLiteral("p%1").arg(i), QStringLiteral("MESSAGE"),
                           QString::number(i));
        QVERIFY(m_irc->waitForAllDelivered());
        QCOMPARE(m_runs.size(), 20);
        // Per buffer, in the order sent, each with its own sender.
        for (int n = 1; n <= 4; ++n) {
            QStringList expected;
            QStringList actual;
            // Walks the same numbers back: buffer 2 starts at 1 and gets 1, 5, 9, 13 and 17. Order
            // is compared within a buffer, so the test does not depend on how the four buffers
            // interleave.
            for (int i = n - 1; i < 20; i += 4)
                expected.append(run(n, QStringLiteral("p%1").arg(i), QStringLiteral("MESSAGE"),
                                    QString::number(i)));
            for (const QString &r : std::as_const(m_runs)) {
                if (r.startsWith(QString::number(n) + QLatin1Char(' ')))
                    actual.append(r);
            }
            QCOMPARE(actual, expected);
        }
    }

    void secondServerFailsWhileFirstLives()
    {
        // m_buffers from init() already holds the service in this same process, so a second object
        // must be refused, with or without a place for the error text.
        ReceiveBuffers second;
        QString error;
        QVERIFY(!second.serve(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!second.serve(nullptr));
        // The first one still serves.
        QVERIFY(m_irc->waitForDelivery(m_irc->deliver(
            4, QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("BSR"))));
        QCOMPARE(m_runs.size(), 1);
    }

    void serviceIsFreeAgainAfterTheFirstEnds()
    {
        // Destroying the object has to release the service name, or the next serve() would fail as
        // in the test above.
        m_buffers.reset();
        ReceiveBuffers next;
        QString error;
        QVERIFY2(next.serve(&error), qPrintable(error));
    }

private:
    // Declared before m_irc, so that it is destroyed after it, the same order as in cleanup().
    std::unique_ptr<ReceiveBuffers> m_buffers;
    std::unique_ptr<StandinIrc> m_irc;
    QStringList m_runs;
};

GRIDWICK_TEST_GUILESS_MAIN(TestReceiveBuffers)
#include "tst_receive_buffers.moc"
