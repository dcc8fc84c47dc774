// The token bucket (the PONG's allowance) with a fake clock: the burst, the steady rate, the
// time to the next line, changes of the settings.
#include "companion/proto/token_bucket.h"
#include "support/test_main.h"

namespace {

// Drives TokenBucket by a clock that moves only when a test writes to it, so waits of many seconds
// take no real time. The bucket is given a function that reads FakeClock::now, and each test sets
// that field and then looks at what the bucket grants. Together the tests cover the burst, the
// refill rate, the wait until the next token, changed settings and a clock set backwards.
struct FakeClock
{
    qint64 now = 0;
    // The function returned holds a pointer to this object, so the clock must stay in place and
    // outlive the bucket. The tests declare it first for that reason.
    TokenBucket::Clock clock()
    {
        return [this] { return now; };
    }
};

} // namespace

class TestTokenBucket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Taking as fast as the bucket allows, millisecond by millisecond.
    void schedule_data()
    {
        QTest::addColumn<int>("burst");
        QTest::addColumn<qint64>("interval");
        QTest::addColumn<qint64>("until");
        QTest::addColumn<QList<qint64>>("takes");

        // Four takes at 0 spend the burst; after that one token comes per second, the last exactly
        // at the end of the run.
        QTest::newRow("default") << TokenBucket::kDefaultBurst << TokenBucket::kDefaultIntervalMs
                                 << qint64(3000) << QList<qint64>{0, 0, 0, 0, 1000, 2000, 3000};
        QTest::newRow("burst 1") << 1 << qint64(250) << qint64(1000)
                                 << QList<qint64>{0, 250, 500, 750, 1000};
        QTest::newRow("burst below 1 counts as 1")
            << 0 << qint64(500) << qint64(1000) << QList<qint64>{0, 500, 1000};
        // The run stops at 1500, before the twelfth token would come at 2000.
        QTest::newRow("burst 10") << 10 << qint64(1000) << qint64(1500)
                                  << QList<qint64>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1000};
    }
    void schedule()
    {
        QFETCH(int, burst);
        QFETCH(qint64, interval);
        QFETCH(qint64, until);
        QFETCH(QList<qint64>, takes);
        FakeClock fake;
        TokenBucket bucket(fake.clock(), burst, interval);
        QList<qint64> got;
        // The inner loop empties the bucket before the clock moves on, so a burst shows up as the
        // same time repeated.
        for (fake.now = 0; fake.now <= until; ++fake.now) {
            while (bucket.tryTake())
                got.append(fake.now);
        }
        QCOMPARE(got, takes);
    }

    void msUntilNext()
    {
        FakeClock fake;
        TokenBucket bucket(fake.clock());
        QCOMPARE(bucket.msUntilNext(), 0);
        QCOMPARE(bucket.available(), 4);
        for (int i = 0; i < 4; ++i)
            QVERIFY(bucket.tryTake());
        QCOMPARE(bucket.available(), 0);
        QVERIFY(!bucket.tryTake());
        QCOMPARE(bucket.msUntilNext(), 1000);
        fake.now = 999;
        QCOMPARE(bucket.msUntilNext(), 1);
        QVERIFY(!bucket.tryTake());
        fake.now = 1000;
        QCOMPARE(bucket.msUntilNext(), 0);
        QVERIFY(bucket.tryTake());
        QCOMPARE(bucket.msUntilNext(), 1000);
        // Two tokens earned at 2000 and 3000; the third is half way at 3500.
        fake.now = 3500;
        QCOMPARE(bucket.available(), 2);
        QVERIFY(bucket.tryTake());
        QVERIFY(bucket.tryTake());
        QCOMPARE(bucket.msUntilNext(), 500);
        // A long pause fills it up to the burst and no further.
        fake.now = 100000;
        QCOMPARE(bucket.available(), 4);
    }

    // Waking exactly when msUntilNext() says gives the same lines as polling every ms.
    void wakingOnMsUntilNextLosesNothing()
    {
        FakeClock fake;
        TokenBucket bucket(fake.clock(), 3, 700);
        QList<qint64> takes;
        while (fake.now <= 5000) {
            while (bucket.tryTake())
                takes.append(fake.now);
            const qint64 wait = bucket.msUntilNext();
            // After a refused take the wait must be above zero, or the clock would stand still and
            // the outer loop would never end.
            QVERIFY(wait > 0);
            fake.now += wait;
        }
        QCOMPARE(takes, (QList<qint64>{0, 0, 0, 700, 1400, 2100, 2800, 3500, 4200, 4900}));
    }

    void unpaced()
    {
        FakeClock fake;
        TokenBucket bucket(fake.clock(), 2, 0);
        // With an interval of 0 neither the burst of 2 nor the standing clock limits the takes.
        for (int i = 0; i < 1000; ++i)
            QVERIFY(bucket.tryTake());
        QCOMPARE(bucket.msUntilNext(), 0);
    }

    void settingsChange()
    {
        FakeClock fake;
        TokenBucket bucket(fake.clock(), 4, 1000);
        QVERIFY(bucket.tryTake());
        bucket.setBurst(2); // keeps the tokens there are, cut to the new burst
        // One of four tokens is gone, and the three left are cut to 2.
        QCOMPARE(bucket.available(), 2);
        QVERIFY(bucket.tryTake());
        QVERIFY(bucket.tryTake());
        QVERIFY(!bucket.tryTake());
        bucket.setIntervalMs(100);
        QCOMPARE(bucket.intervalMs(), 100);
        fake.now = 100;
        QVERIFY(bucket.tryTake());
        QVERIFY(!bucket.tryTake());
        // The clock still stands at 100, so the full burst comes from refill() and not from time
        // passed.
        bucket.refill();
        QCOMPARE(bucket.available(), 2);
    }

    void clockGoingBackDoesNotHang()
    {
        FakeClock fake;
        fake.now = 10000;
        TokenBucket bucket(fake.clock(), 1, 1000);
        QVERIFY(bucket.tryTake());
        fake.now = 5000;
        QVERIFY(!bucket.tryTake());
        // Counting on from the take at 10000 would give a wait of 6000 ms. The bucket has to start
        // over from the earlier time, so the next token is due at 6000 at the latest.
        QVERIFY(bucket.msUntilNext() <= 1000);
        fake.now = 6000;
        QVERIFY(bucket.tryTake());
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TestTokenBucket)
#include "tst_token_bucket.moc"
