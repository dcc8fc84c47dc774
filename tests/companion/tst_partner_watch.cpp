// The partner watch on its own: by ISON and by MONITOR, once per departure, nothing for a
// nick never seen, an answer about an earlier door, the full MONITOR list, and what a
// reconnect changes (no departure counted across it; the partner's units wait for it).

#include "companion/net/monitor_list.h"
#include "companion/net/partner_watch.h"
#include "fake_wire.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

struct Rig
{
    explicit Rig(bool withMonitor)
    {
        facts.registered = true;
        facts.monitor = withMonitor;
        // As the connection wires them: the partner's units wait on the watch's word.
        pump.setHold([this] { return watch.hold(); });
    }
    net::ServerFacts facts;
    FakeWire wire;
    net::OutboundPump pump{wire, net::OutboundPump::Pace::lines(1000, 0, 16)};
    net::MonitorList monitor{pump, QStringLiteral("alice")};
    net::PartnerWatch watch{100, facts, monitor, pump};
    QSignalSpy left{&watch, &net::PartnerWatch::left};

    // What the server says of bob: by ISON's answer, or by MONITOR.
    void say(bool online)
    {
        if (facts.monitor && !facts.monitorFull)
            watch.monitorSaid(online ? QStringLiteral("Bob!u@h") : QStringLiteral("Bob"), online);
        else
            watch.isonAnswered(online ? QStringList{QStringLiteral("carol"), QStringLiteral("BOB")}
                                      : QStringList{QStringLiteral("carol")});
    }
    // A new connection, registered and past its MOTD.
    void reconnect()
    {
        watch.lost();
        pump.lost();
        monitor.reset();
        watch.reset();
        watch.endOfMotd();
    }
};

outbound::Unit unitTo(const QString &target)
{
    outbound::Pairer pairer;
    pairer.add(gamecmd::Ctcp{target, QStringLiteral("GRK"), QStringLiteral("MOVE")});
    return *pairer.add(gamecmd::Ctcp{target, QStringLiteral("GRD"), QStringLiteral("5")}).unit;
}

} // namespace

class TstPartnerWatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void departureOncePerArrival_data();
    void departureOncePerArrival();
    void isonAnswerAboutAnEarlierDoorIsNoNews();
    void fullMonitorListGoesByIson();
    void reconnectCountsNoDepartureAndHoldsThePartnersUnits();
};

void TstPartnerWatch::departureOncePerArrival_data()
{
    QTest::addColumn<bool>("withMonitor");
    QTest::addColumn<QString>("asks");
    QTest::newRow("ISON") << false << QStringLiteral("ISON bob");
    QTest::newRow("MONITOR") << true << QStringLiteral("MONITOR + bob");
}

void TstPartnerWatch::departureOncePerArrival()
{
    QFETCH(bool, withMonitor);
    QFETCH(QString, asks);
    Rig rig(withMonitor);
    rig.watch.watch(QStringLiteral("bob"));
    // Not before the end of the MOTD.
    QVERIFY(rig.wire.take().isEmpty());
    rig.watch.endOfMotd();
    QCOMPARE(rig.wire.take(), QStringList{asks});
    // An ISON answer answers the oldest question: the next one waits for the interval.
    const auto nextAnswer = [&](bool online) {
        if (!withMonitor && !QTest::qWaitFor([&] { return rig.wire.take().contains(asks); }))
            return false;
        rig.say(online);
        return true;
    };
    // Never seen: not gone.
    rig.say(false);
    QCOMPARE(rig.left.count(), 0);
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(nextAnswer(true));
        QVERIFY(nextAnswer(false));
        QCOMPARE(rig.left.count(), round);
        QCOMPARE(rig.left.last().first().toString(), QStringLiteral("bob"));
        // Gone twice is one departure.
        QVERIFY(nextAnswer(false));
        QCOMPARE(rig.left.count(), round);
    }
}

void TstPartnerWatch::isonAnswerAboutAnEarlierDoorIsNoNews()
{
    Rig rig(false);
    rig.watch.endOfMotd();
    rig.watch.watch(QStringLiteral("bob"));
    rig.watch.watch(QStringLiteral("dave"));
    QCOMPARE(rig.wire.take(),
             (QStringList{QStringLiteral("ISON bob"), QStringLiteral("ISON dave")}));
    // The answer about bob names nobody; it is not taken as dave's.
    rig.watch.isonAnswered({QStringLiteral("dave")});
    rig.watch.isonAnswered({});
    QCOMPARE(rig.left.count(), 0);
}

void TstPartnerWatch::fullMonitorListGoesByIson()
{
    Rig rig(true);
    rig.watch.endOfMotd();
    rig.watch.watch(QStringLiteral("bob"));
    QCOMPARE(rig.wire.take(), QStringList{QStringLiteral("MONITOR + bob")});
    // Another nick's refusal is not bob's.
    rig.facts.monitorFull = true;
    rig.watch.monitorRefused(QStringLiteral("carol"));
    QVERIFY(rig.wire.take().isEmpty());
    rig.watch.monitorRefused(QStringLiteral("BOB"));
    QCOMPARE(rig.wire.take(), QStringList{QStringLiteral("ISON bob")});
    QVERIFY(rig.monitor.watched().isEmpty());
    rig.say(true);
    rig.watch.watch(QString());
    // Nothing to take off a list bob never got onto.
    QVERIFY(rig.wire.take().isEmpty());
}

void TstPartnerWatch::reconnectCountsNoDepartureAndHoldsThePartnersUnits()
{
    Rig rig(true);
    rig.watch.endOfMotd();
    rig.watch.watch(QStringLiteral("bob"));
    rig.say(true);
    QVERIFY(!rig.watch.hold());
    rig.reconnect();
    rig.wire.take();
    // Seen before, not yet on this connection: its units wait, others' go.
    const outbound::Queue::Hold hold = rig.watch.hold();
    QVERIFY(hold);
    QVERIFY(hold(unitTo(QStringLiteral("BOB"))));
    QVERIFY(!hold(unitTo(QStringLiteral("carol"))));
    rig.pump.send(unitTo(QStringLiteral("bob")));
    QVERIFY(rig.wire.take().isEmpty());
    // Missing when this connection first asks: no departure.
    rig.say(false);
    QCOMPARE(rig.left.count(), 0);
    // Back: what waited goes now.
    rig.say(true);
    QCOMPARE(rig.wire.take().size(), 2);
    QVERIFY(!rig.watch.hold());
    rig.say(false);
    QCOMPARE(rig.left.count(), 1);
}

GRIDWICK_TEST_GUILESS_MAIN(TstPartnerWatch)
#include "tst_partner_watch.moc"
