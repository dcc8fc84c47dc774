// The paced outbound pump: the order of the PONG, our own lines, the game's units and the try
// for our own nick; the pace, by the server's family or the command line's; the registration
// at once and counted; what a lost connection keeps; the drain before a quit; the signal for
// each unit sent.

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

outbound::Unit moveTo(const QString &target, const QString &cell)
{
    outbound::Pairer pairer;
    pairer.add(gamecmd::Ctcp{target, QStringLiteral("GRK"), QStringLiteral("GAME")});
    return *pairer.add(gamecmd::Ctcp{target, QStringLiteral("GRD"), cell}).unit;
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
    void registrationGoesAtOnceAndIsCounted();
    void theServersFamilyPacesTheNextConnectionFromItsStart();
    void unitSentOncePerUnitAfterTheTurn();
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
    net::OutboundPump pump(wire, net::OutboundPump::Pace::lines(1000, 0, 16));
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

// A pair goes whole; a PONG goes on its own allowance (one per interval) but is counted
// against the game's, as the server counts it.
void TstOutboundPump::paceAndThePongsOwnAllowance()
{
    qint64 now = 0;
    FakeWire wire;
    net::OutboundPump pump(wire, net::OutboundPump::Pace::lines(2, 1000, 16),
                           [&now] { return now; });
    pump.send(unitTo(QStringLiteral("bob"), QStringLiteral("one")));
    pump.send(unitTo(QStringLiteral("bob"), QStringLiteral("two")));
    QCOMPARE(wire.take(), (QStringList{keyLine(QStringLiteral("bob")),
                                       dataLine(QStringLiteral("bob"), QStringLiteral("one"))}));
    // The allowance is spent: a PONG goes on its own, the game's lines wait.
    pump.answerPing(QStringLiteral("x"));
    QCOMPARE(wire.take(), QStringList{QStringLiteral("PONG x")});
    pump.answerPing(QStringLiteral("y"));
    QVERIFY(wire.take().isEmpty());
    now = 1000;
    pump.pump();
    QCOMPARE(wire.take(), QStringList{QStringLiteral("PONG y")});
    // Two lines and two PONGs owed: the next pair fits once all four have run out.
    now = 3999;
    pump.pump();
    QVERIFY(wire.take().isEmpty());
    now = 4000;
    pump.pump();
    QCOMPARE(wire.take(), (QStringList{keyLine(QStringLiteral("bob")),
                                       dataLine(QStringLiteral("bob"), QStringLiteral("two"))}));
    QCOMPARE(pump.queuedUnits(), 0);
}

void TstOutboundPump::lostConnectionKeepsOnlyTheUnits()
{
    qint64 now = 0;
    FakeWire wire;
    net::OutboundPump pump(wire, net::OutboundPump::Pace::lines(1, 1000, 16),
                           [&now] { return now; });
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
    net::OutboundPump pump(wire, net::OutboundPump::Pace::lines(2, 1000, 16),
                           [&now] { return now; });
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
    net::OutboundPump pump(wire, net::OutboundPump::Pace::lines(1000, 0, 16));
    pump.sendControl(QStringLiteral("NICK"), {QStringLiteral("a\r\nQUIT")});
    QVERIFY(wire.lines.isEmpty());
    QCOMPARE(pump.kept(), 0);
}

// The registration goes at once, as many lines of it as the profile lets go (a SCRAM login's
// nine), and counts: once the server has said what it is, what follows waits for those lines
// by its family's profile, rather than bursting out after 001.
void TstOutboundPump::registrationGoesAtOnceAndIsCounted()
{
    qint64 now = 0;
    FakeWire wire;
    wire.registered = false;
    net::OutboundPump pump(wire, {}, [&now] { return now; });
    pump.opened();
    for (int i = 0; i < 10; ++i)
        pump.sendControl(QStringLiteral("AUTHENTICATE"), {QStringLiteral("line%1").arg(i)});
    QCOMPARE(wire.take().size(), 9);
    wire.registered = true;
    pump.send(unitTo(QStringLiteral("bob"), QStringLiteral("hi")));
    // ngircd's profile: a second a line, three ahead. Nine owed: the tenth line at 6 s, and
    // then the chat pair once nothing is owed (chat leaves room for a move).
    QVERIFY(pump.setFamily(pacing::Family::Ngircd));
    QCOMPARE(pump.profile().family, pacing::Family::Ngircd);
    now = 5999;
    pump.pump();
    QVERIFY(wire.take().isEmpty());
    now = 6000;
    pump.pump();
    QCOMPARE(wire.take(), QStringList{QStringLiteral("AUTHENTICATE line9")});
    now = 9999;
    pump.pump();
    QVERIFY(wire.take().isEmpty());
    now = 10000;
    pump.pump();
    QCOMPARE(wire.take(), (QStringList{keyLine(QStringLiteral("bob")),
                                       dataLine(QStringLiteral("bob"), QStringLiteral("hi"))}));
}

// A reconnect finds the same server: its registration is paced by the family it said it was,
// from the first line on; what --burst and --line-interval-ms ask for outranks any family.
void TstOutboundPump::theServersFamilyPacesTheNextConnectionFromItsStart()
{
    qint64 now = 0;
    FakeWire wire;
    net::OutboundPump pump(wire, {}, [&now] { return now; });
    pump.opened();
    QCOMPARE(pump.profile().family, pacing::Family::Unknown);
    pump.setFamily(pacing::Family::Ircu);
    wire.open = false;
    pump.lost();
    wire.open = true;
    pump.opened();
    QCOMPARE(pump.profile().family, pacing::Family::Ircu);
    QCOMPARE(pump.profile().byteUs, pacing::profileOf(pacing::Family::Ircu).byteUs);
    QVERIFY(!pump.setFamily(pacing::Family::Ircu));

    net::OutboundPump fixed(wire, net::OutboundPump::Pace::lines(2, 500), [&now] { return now; });
    QVERIFY(!fixed.setFamily(pacing::Family::Ircu));
    QCOMPARE(fixed.profile().lineMs, 500);
    QCOMPARE(fixed.profile().byteUs, 0);
}

// unitSent() comes once per unit gone whole, after the pump's turn: a slot that hands over
// the next unit finds the pump done with the last.
void TstOutboundPump::unitSentOncePerUnitAfterTheTurn()
{
    qint64 now = 0;
    FakeWire wire;
    net::OutboundPump pump(wire, net::OutboundPump::Pace::lines(4, 1000), [&now] { return now; });
    QList<qsizetype> writtenAtSignal;
    connect(&pump, &net::OutboundPump::unitSent, this, [&] {
        writtenAtSignal << wire.lines.size();
        if (writtenAtSignal.size() == 1)
            pump.send(moveTo(QStringLiteral("carol"), QStringLiteral("TSC")));
    });
    wire.open = false;
    pump.send(moveTo(QStringLiteral("bob"), QStringLiteral("TSL")));
    pump.send(moveTo(QStringLiteral("bob"), QStringLiteral("TSR")));
    wire.open = true;
    pump.pump();
    // Both pairs written before either signal; the one handed over waits for the allowance.
    QCOMPARE(writtenAtSignal, (QList<qsizetype>{4, 4}));
    QCOMPARE(pump.queuedUnits(), 1);
    now = 2000;
    pump.pump();
    QCOMPARE(writtenAtSignal, (QList<qsizetype>{4, 4, 6}));
    QCOMPARE(pump.queuedUnits(), 0);
}

GRIDWICK_TEST_GUILESS_MAIN(TstOutboundPump)
#include "tst_outbound_pump.moc"
