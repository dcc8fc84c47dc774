// The nick keeper and the MONITOR list it shares with the partner watch: the alternates while
// our nick is taken, the nick the server names as ours, winning our own back (by MONITOR, or
// when its holder goes), and the list's lines when both need the same nick.

#include "companion/net/monitor_list.h"
#include "companion/net/nick_keeper.h"
#include "companion/net/partner_watch.h"
#include "fake_wire.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

struct Rig
{
    Rig() { facts.registering = true; }
    net::ServerFacts facts;
    FakeWire wire;
    net::OutboundPump pump{wire, net::OutboundPump::Pace::lines(1000, 0, 16)};
    net::MonitorList monitor{pump, QStringLiteral("alice")};
    net::NickKeeper keeper{QStringLiteral("alice"), 60000, facts, monitor, pump};

    // Registered under nick, with or without MONITOR, past the MOTD.
    void registerAs(const QString &nick, bool withMonitor)
    {
        facts.monitor = withMonitor;
        facts.registering = false;
        facts.registered = true;
        keeper.welcomed(nick);
        keeper.endOfMotd();
    }
};

} // namespace

class TstNickKeeper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void alternates_data();
    void alternates();
    void nickInUseTriesTheNextUntilNoneIsLeft();
    void welcomeNamesOurNickOnlyWhenValid_data();
    void welcomeNamesOurNickOnlyWhenValid();
    void ownNickWonBack_data();
    void ownNickWonBack();
    void monitorListSharedWithTheWatch_data();
    void monitorListSharedWithTheWatch();
};

void TstNickKeeper::alternates_data()
{
    QTest::addColumn<int>("nickLen");        // this server's, 0: unknown
    QTest::addColumn<int>("networkNickLen"); // the largest seen before
    QTest::addColumn<int>("attempt");
    QTest::addColumn<QString>("nick");
    QTest::newRow("first") << 0 << 0 << 0 << QStringLiteral("alice");
    QTest::newRow("underscore") << 0 << 0 << 1 << QStringLiteral("alice_");
    QTest::newRow("cut to the classic 9") << 0 << 0 << 8 << QStringLiteral("a________");
    QTest::newRow("server's NICKLEN") << 6 << 30 << 2 << QStringLiteral("alic__");
    QTest::newRow("network's, until the server says")
        << 0 << 12 << 5 << QStringLiteral("alice_____");
    QTest::newRow("then numbers") << 0 << 0 << 9 << QStringLiteral("alice433");
}

void TstNickKeeper::alternates()
{
    QFETCH(int, nickLen);
    QFETCH(int, networkNickLen);
    QFETCH(int, attempt);
    QFETCH(QString, nick);
    Rig rig;
    rig.keeper.noteNickLen(networkNickLen);
    rig.facts.nickLen = nickLen;
    QCOMPARE(rig.keeper.alternateNick(attempt), nick);
}

void TstNickKeeper::nickInUseTriesTheNextUntilNoneIsLeft()
{
    Rig rig;
    QSignalSpy noFree(&rig.keeper, &net::NickKeeper::noFreeNick);
    rig.keeper.refused(serverLine(":s 433 * alice :in use"));
    rig.keeper.refused(serverLine(":s 432 * alice_ :erroneous"));
    QCOMPARE(rig.wire.take(),
             (QStringList{QStringLiteral("NICK alice_"), QStringLiteral("NICK alice__")}));
    for (int i = 2; i < net::NickKeeper::kMaxNickAttempts; ++i)
        rig.keeper.refused(serverLine(":s 433 * x :in use"));
    QCOMPARE(noFree.count(), 0);
    rig.keeper.refused(serverLine(":s 433 * x :in use"));
    QCOMPARE(noFree.count(), 1);
    // Registered, a refusal is of our try to win the nick back: nothing more is tried.
    Rig registered;
    registered.registerAs(QStringLiteral("alice_"), false);
    registered.wire.take();
    registered.keeper.refused(serverLine(":s 433 alice_ alice :in use"));
    QVERIFY(registered.wire.lines.isEmpty());
}

void TstNickKeeper::welcomeNamesOurNickOnlyWhenValid_data()
{
    QTest::addColumn<int>("nickLen");
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("taken");
    QTest::newRow("valid") << 0 << QStringLiteral("alice_") << QStringLiteral("alice_");
    QTest::newRow("starts with a digit")
        << 0 << QStringLiteral("1alice") << QStringLiteral("alice");
    QTest::newRow("past NICKLEN") << 4 << QStringLiteral("alice") << QStringLiteral("alice");
    QTest::newRow("control character")
        << 0 << QStringLiteral("al\x07ice") << QStringLiteral("alice");
}

void TstNickKeeper::welcomeNamesOurNickOnlyWhenValid()
{
    QFETCH(int, nickLen);
    QFETCH(QString, given);
    QFETCH(QString, taken);
    Rig rig;
    QCOMPARE(rig.keeper.nick(), QStringLiteral("alice"));
    rig.facts.nickLen = nickLen;
    QCOMPARE(rig.keeper.welcomed(given), taken);
    QCOMPARE(rig.keeper.nick(), taken);
    QVERIFY(rig.keeper.isOwn(taken.toUpper()));
}

void TstNickKeeper::ownNickWonBack_data()
{
    // What tells us that our nick is free, with or without MONITOR on the server.
    QTest::addColumn<bool>("withMonitor");
    QTest::addColumn<QString>("event"); // "quit", "rename", "offline"
    QTest::newRow("MONITOR says offline") << true << QStringLiteral("offline");
    QTest::newRow("its holder quits") << false << QStringLiteral("quit");
    QTest::newRow("its holder changes nick") << false << QStringLiteral("rename");
}

void TstNickKeeper::ownNickWonBack()
{
    QFETCH(bool, withMonitor);
    QFETCH(QString, event);
    Rig rig;
    QSignalSpy changed(&rig.keeper, &net::NickKeeper::changed);
    rig.registerAs(QStringLiteral("alice_"), withMonitor);
    QCOMPARE(rig.wire.take(),
             withMonitor ? QStringList{QStringLiteral("MONITOR + alice")} : QStringList());
    // Someone else's nick going is no reason.
    rig.keeper.otherGone(QStringLiteral("bob"));
    QVERIFY(!rig.pump.regainWaiting());
    if (event == QLatin1String("rename"))
        QVERIFY(!rig.keeper.renamed(QStringLiteral("ALICE"), QStringLiteral("carol")));
    rig.keeper.otherGone(QStringLiteral("ALICE"));
    QCOMPARE(rig.wire.take(), QStringList{QStringLiteral("NICK alice")});
    // The server's NICK for us: ours again, and the list no longer holds it.
    QVERIFY(rig.keeper.renamed(QStringLiteral("alice_"), QStringLiteral("alice")));
    QCOMPARE(rig.keeper.nick(), QStringLiteral("alice"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(rig.wire.take(),
             withMonitor ? QStringList{QStringLiteral("MONITOR - alice")} : QStringList());
    // Ours now: nothing more to win.
    rig.keeper.otherGone(QStringLiteral("alice"));
    QVERIFY(!rig.pump.regainWaiting());
}

void TstNickKeeper::monitorListSharedWithTheWatch_data()
{
    // The partner at the door is the nick we want back ("alice"), or another ("bob").
    QTest::addColumn<QString>("partner");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("the same nick")
        << QStringLiteral("alice")
        << QStringList{QStringLiteral("MONITOR + alice"), QStringLiteral("MONITOR - alice")};
    QTest::newRow("another nick") << QStringLiteral("bob")
                                  << QStringList{QStringLiteral("MONITOR + alice"),
                                                 QStringLiteral("MONITOR + bob"),
                                                 QStringLiteral("MONITOR - alice"),
                                                 QStringLiteral("MONITOR - bob")};
}

void TstNickKeeper::monitorListSharedWithTheWatch()
{
    QFETCH(QString, partner);
    QFETCH(QStringList, lines);
    Rig rig;
    net::PartnerWatch watch(60000, rig.facts, rig.monitor, rig.pump);
    rig.registerAs(QStringLiteral("alice_"), true);
    watch.endOfMotd();
    watch.watch(partner);
    // We win our nick back: the list keeps it while the watch needs it.
    QVERIFY(rig.keeper.renamed(QStringLiteral("alice_"), QStringLiteral("alice")));
    watch.watch(QString());
    QCOMPARE(rig.wire.take(), lines);
}

GRIDWICK_TEST_GUILESS_MAIN(TstNickKeeper)
#include "tst_nick_keeper.moc"
