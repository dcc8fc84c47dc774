// The paced outbound pump: the order of the PONG, our own lines, the game's units and the try
// for our own nick; the pace; what a lost connection keeps; the drain before a quit.

#include "companion/net/outbound_pump.h"
#include "fake_wire.h"
#include "support/test_main.h"

#include <QtTest>

namespace {

outbound::Unit unitTo(const QString &target, const QString &data)
{
    outbound::Pairer pairer;
    pairer.add(gamecmd::Ctcp{target, QStringLiteral("GRK"), QStringLiteral("MESSAGE")});
    return *pairer.add(gamecmd::Ctcp{target, QStringLiteral("GRD"), data}).unit;
}

QString keyLine(const QString &target)
{
    return QStringLiteral("PRIVMSG %1 :\x01GRK MESSAGE\x01").arg(target);
}

QString dataLine(const QString &target, const QString &data)
{
    return QStringLiteral("PRIVMSG %1 :\x01GRD %2\x01").arg(target, data);
}

} // namespace

class TstOutboundPump : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void orderOfTheLines_data();
    void orderOfTheLines();
    void paceAndThePongsOwnAllowance();
    void lostConnectionKeepsOnlyTheUnits();
    void drainEndsWhenTheUnitsAreGone();
    void unsafeControlLineRefused();
};

void TstOutboundPump::orderOfTheLines_data()
{
    // Everything handed over while the connection was not open yet (or not registered),
    // then written in one turn.
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QStringList>("written");
    const QStringList control = {QStringLiteral("PONG t2"), QStringLiteral("PING gridwick"),
                                 QStringLiteral("MONITOR + bob")};
    QTest::newRow("registered") << true
                                << control + QStringList{keyLine(QStringLiteral("bob")),
                                                         dataLine(QStringLiteral("bob"),
                                                                  QStringLiteral("hi")),
                                                         QStringLiteral("NICK alice")};
    // Units and the regain wait for registration; our own lines do not.
    QTest::newRow("registering") << false << control;
}

void TstOutboundPump::orderOfTheLines()
{
    QFETCH(bool, registered);
    QFETCH(QStringList, written);
    FakeWire wire;
    wire.open = false;
    wire.registered = registered;
    net::OutboundPump pump(wire, {1000, 0, 16});
    pump.requestRegain("NICK alice\r\n");
    pump.send(unitTo(QStringLiteral("bob"), QStringLiteral("hi")));
    pump.sendControl(QStringLiteral("MONITOR"), {QStringLiteral("+"), QStringLiteral("bob")});
    pump.sendControl(QStringLiteral("PING"), {QStringLiteral("gridwick")}, true);
    // Only the latest PING gets its answer.
    pump.answerPing(QStringLiteral("t1"));
    pump.answerPing(QStringLiteral("t2"));
    QVERIFY(wire.lines.isEmpty());
    QCOMPARE(pump.kept(), 4); // two control lines, the PONG, the regain
    wire.open = true;
    pump.pump();
    QCOMPARE(wire.take(), written);
}

void TstOutboundPump::paceAndThePongsOwnAllowance()
{
    qint64 now = 0;
    FakeWire wire;
    net::OutboundPump pump(wire, {2, 1000, 16}, [&now] { return now; });
    pump.send(unitTo(QStringLiteral("bob"), QStringLiteral("one")));
    pump.send(unitTo(QStringLiteral("bob"), QStringLiteral("two")));
    QCOMPARE(wire.take(), (QStringList{keyLine(QStringLiteral("bob")),
                                       dataLine(QStringLiteral("bob"), QStringLiteral("one"))}));
    // The bucket is empty: a PONG goes on its own allowance, the game's lines wait.
    pump.answerPing(QStringLiteral("x"));
    QCOMPARE(wire.take(), QStringList{QStringLiteral("PONG x")});
    pump.answerPing(QStringLiteral("y"));
    QVERIFY(wire.take().isEmpty());
    now = 1000;
    pump.pump();
    QCOMPARE(wire.take(), (QStringList{QStringLiteral("PONG y"), keyLine(QStringLiteral("bob"))}));
    now = 2000;
    pump.pump();
    QCOMPARE(wire.take(), QStringList{dataLine(QStringLiteral("bob"), QStringLiteral("two"))});
    QCOMPARE(pump.queuedUnits(), 0);
}

void TstOutboundPump::lostConnectionKeepsOnlyTheUnits()
{
    qint64 now = 0;
    FakeWire wire;
    net::OutboundPump pump(wire, {1, 1000, 16}, [&now] { return now; });
    pump.send(unitTo(QStringLiteral("bob"), QStringLiteral("cut")));
    QCOMPARE(wire.take(), QStringList{keyLine(QStringLiteral("bob"))});
    pump.sendControl(QStringLiteral("ISON"), {QStringLiteral("bob")});
    pump.requestRegain("NICK alice\r\n");
    pump.answerPing(QStringLiteral("late"));
    QCOMPARE(wire.take(), QStringList{QStringLiteral("PONG late")});
    QCOMPARE(pump.kept(), 2);
    wire.open = false;
    pump.lost();
    QCOMPARE(pump.kept(), 0);
    QVERIFY(!pump.regainWaiting());
    // The next connection starts with a full allowance; the unit cut off goes again whole.
    wire.open = true;
    pump.opened();
    now = 500;
    pump.pump();
    QCOMPARE(wire.take(), QStringList{keyLine(QStringLiteral("bob"))});
    now = 1500;
    pump.pump();
    QCOMPARE(wire.take(), QStringList{dataLine(QStringLiteral("bob"), QStringLiteral("cut"))});
}

void TstOutboundPump::drainEndsWhenTheUnitsAreGone()
{
    qint64 now = 0;
    FakeWire wire;
    net::OutboundPump pump(wire, {2, 1000, 16}, [&now] { return now; });
    pump.send(unitTo(QStringLiteral("bob"), QStringLiteral("one")));
    pump.send(unitTo(QStringLiteral("bob"), QStringLiteral("two")));
    pump.setDraining(true);
    pump.pump();
    QCOMPARE(wire.drainedCalls, 0);
    now = 2000;
    pump.pump();
    QCOMPARE(wire.drainedCalls, 1);
    QCOMPARE(wire.lines.size(), 4);
    // Once: the pump does not say it again.
    pump.pump();
    QCOMPARE(wire.drainedCalls, 1);
}

void TstOutboundPump::unsafeControlLineRefused()
{
    FakeWire wire;
    net::OutboundPump pump(wire, {1000, 0, 16});
    pump.sendControl(QStringLiteral("NICK"), {QStringLiteral("a\r\nQUIT")});
    QVERIFY(wire.lines.isEmpty());
    QCOMPARE(pump.kept(), 0);
}

GRIDWICK_TEST_GUILESS_MAIN(TstOutboundPump)
#include "tst_outbound_pump.moc"
