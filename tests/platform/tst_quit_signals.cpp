// platform::QuitSignals in this process: signals raised on the main thread (which blocks
// them) come back as calls in the event loop, first and again, also inside a nested loop; a
// signal ignored before it was made stays ignored.

#include "link/quit_signals.h"
#include "support/test_main.h"

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <csignal>

using platform::QuitSignals;

class TstQuitSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // First in this file: nothing is blocked yet, so the ignored SIGHUP is dropped at once.
    void ignoredAtStartStaysIgnored();
    void firstThenAgain_data();
    void firstThenAgain();
    void repeatedHangupIsNoSecondSignal();
    void againInsideANestedLoop();
};

void TstQuitSignals::ignoredAtStartStaysIgnored()
{
    std::signal(SIGHUP, SIG_IGN);
    QList<int> seen;
    {
        QuitSignals quitSignals;
        QVERIFY2(quitSignals.isValid(), qPrintable(quitSignals.error()));
        quitSignals.watch([&](int signo) { seen << signo; }, [&](int signo) { seen << -signo; });
        std::raise(SIGHUP);
        // Raised after the SIGHUP: once it is seen, the SIGHUP would have been too.
        std::raise(SIGTERM);
        QTRY_COMPARE_WITH_TIMEOUT(seen, QList<int>{SIGTERM}, 30000);
    }
    std::signal(SIGHUP, SIG_DFL);
}

void TstQuitSignals::firstThenAgain_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::newRow("SIGTERM, SIGINT") << SIGTERM << SIGINT;
    QTest::newRow("SIGINT, SIGINT") << SIGINT << SIGINT;
    QTest::newRow("SIGHUP, SIGTERM") << SIGHUP << SIGTERM;
}

void TstQuitSignals::repeatedHangupIsNoSecondSignal()
{
    QuitSignals quitSignals;
    QVERIFY2(quitSignals.isValid(), qPrintable(quitSignals.error()));
    QList<int> firsts;
    QList<int> agains;
    quitSignals.watch([&](int signo) { firsts << signo; }, [&](int signo) { agains << signo; });
    std::raise(SIGHUP);
    QTRY_COMPARE_WITH_TIMEOUT(firsts, QList<int>{SIGHUP}, 30000);
    std::raise(SIGHUP);
    // After the second SIGHUP: had that counted, it would come before this one.
    std::raise(SIGTERM);
    QTRY_COMPARE_WITH_TIMEOUT(agains, QList<int>{SIGTERM}, 30000);
    QCOMPARE(firsts, QList<int>{SIGHUP});
}

void TstQuitSignals::firstThenAgain()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QuitSignals quitSignals;
    QVERIFY2(quitSignals.isValid(), qPrintable(quitSignals.error()));
    // Raised before watch(): delivered once the event loop runs.
    std::raise(first);
    QList<int> firsts;
    QList<int> agains;
    quitSignals.watch([&](int signo) { firsts << signo; }, [&](int signo) { agains << signo; });
    QTRY_COMPARE_WITH_TIMEOUT(firsts, QList<int>{first}, 30000);
    QVERIFY(agains.isEmpty());
    std::raise(second);
    QTRY_COMPARE_WITH_TIMEOUT(agains, QList<int>{second}, 30000);
    QCOMPARE(firsts, QList<int>{first});
}

void TstQuitSignals::againInsideANestedLoop()
{
    QuitSignals quitSignals;
    QVERIFY2(quitSignals.isValid(), qPrintable(quitSignals.error()));
    bool nestedRan = false;
    bool againInNested = false;
    QEventLoop *nested = nullptr;
    quitSignals.watch(
        [&](int) {
            // A modal box: the first handler runs a loop of its own until the second signal.
            QEventLoop loop;
            nested = &loop;
            QTimer::singleShot(0, &loop, [] { std::raise(SIGINT); });
            QTimer::singleShot(30000, &loop, &QEventLoop::quit);
            loop.exec();
            nested = nullptr;
            nestedRan = true;
        },
        [&](int) {
            againInNested = nested != nullptr;
            if (nested)
                nested->quit();
        });
    std::raise(SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(nestedRan, 30000);
    QVERIFY(againInNested);
}

GRIDWICK_TEST_GUILESS_MAIN(TstQuitSignals)
#include "tst_quit_signals.moc"
