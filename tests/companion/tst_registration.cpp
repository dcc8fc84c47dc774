// The registration on its own, over a pump into a fake socket: the CAP exchange and the
// held PASS, SASL PLAIN step by step, each step once, the failures that give the connection
// up, and STS: an upgrade heard in plain text and where the next connection goes.

#include "companion/net/registration.h"
#include "fake_wire.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

IrcSettings baseSettings()
{
    IrcSettings s;
    s.host = QStringLiteral("irc.test");
    s.port = 6667;
    s.nick = QStringLiteral("alice");
    return s;
}

// The parts a registration needs, with the connection registering.
struct Rig
{
    explicit Rig(IrcSettings s) : settings(std::move(s)) { facts.registering = true; }
    IrcSettings settings;
    net::ServerFacts facts;
    FakeWire wire;
    net::OutboundPump pump{wire, net::OutboundPump::Pace::lines(1000, 0, 16)};
    net::Registration registration{settings, facts, pump};

    // A connection along the usual route is up; its first lines are taken off the wire.
    void open()
    {
        registration.begin(registration.route());
        registration.opened();
        wire.take();
    }
};

const QStringList kNickUser = {QStringLiteral("NICK alice"),
                               QStringLiteral("USER gridwick 0 * :IRC Gridwick")};

} // namespace

class TstRegistration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void capWithoutLogin_data();
    void capWithoutLogin();
    void plainLoginStepByStep();
    void loginFailuresGiveUp_data();
    void loginFailuresGiveUp();
    void strayNakLeavesTheLoginToCome();
    void stsUpgradeInPlainText();
    void bouncerToldByItsCapabilities_data();
    void bouncerToldByItsCapabilities();
};

void TstRegistration::capWithoutLogin_data()
{
    QTest::addColumn<bool>("password");
    QTest::addColumn<QStringList>("server");
    QTest::addColumn<QStringList>("written");
    const QStringList capLs = {QStringLiteral("CAP LS 302")};
    const QStringList pass = {QStringLiteral("PASS secret")};
    QTest::newRow("one list") << false << QStringList{QStringLiteral(":s CAP * LS :away-notify")}
                              << capLs + kNickUser + QStringList{QStringLiteral("CAP END")};
    // A 302 list in two lines ends with the one without "*".
    QTest::newRow("list in two lines, password held for it")
        << true
        << QStringList{QStringLiteral(":s CAP * LS * :a b"), QStringLiteral(":s CAP * LS :c")}
        << capLs + pass + kNickUser + QStringList{QStringLiteral("CAP END")};
    QTest::newRow("no CAP at all (421), password held for it")
        << true << QStringList{QStringLiteral(":s 421 * CAP :Unknown command")}
        << capLs + pass + kNickUser;
    // A repeated list (after the end of the negotiation) changes nothing.
    QTest::newRow("list again") << false
                                << QStringList{QStringLiteral(":s CAP * LS :a"),
                                               QStringLiteral(":s CAP * LS :sasl")}
                                << capLs + kNickUser + QStringList{QStringLiteral("CAP END")};
}

void TstRegistration::capWithoutLogin()
{
    QFETCH(bool, password);
    QFETCH(QStringList, server);
    QFETCH(QStringList, written);
    IrcSettings s = baseSettings();
    if (password)
        s.password = QStringLiteral("secret");
    Rig rig(s);
    rig.registration.begin(rig.registration.route());
    rig.registration.opened();
    for (const QString &line : server) {
        const irc::Message m = serverLine(line.toUtf8().constData());
        if (m.command == QLatin1String("CAP"))
            rig.registration.cap(m);
        else
            rig.registration.capUnknown(m);
    }
    QCOMPARE(rig.wire.lines, written);
    QCOMPARE(rig.registration.kept(), 0);
}

void TstRegistration::plainLoginStepByStep()
{
    IrcSettings s = baseSettings();
    s.saslUser = QStringLiteral("alice");
    s.saslPassword = QStringLiteral("pw");
    Rig rig(s);
    QSignalSpy giveUp(&rig.registration, &net::Registration::giveUp);
    QVERIFY(rig.registration.wantsLogin());
    rig.open();
    using Step = net::Registration::SaslStep;
    rig.registration.cap(serverLine(":s CAP * LS :sasl=PLAIN,EXTERNAL sts"));
    QCOMPARE(rig.wire.take(), QStringList{QStringLiteral("CAP REQ sasl")});
    QCOMPARE(rig.registration.saslStep(), Step::Requested);
    rig.registration.cap(serverLine(":s CAP * ACK :sasl"));
    QCOMPARE(rig.wire.take(), QStringList{QStringLiteral("AUTHENTICATE PLAIN")});
    rig.registration.authenticate(serverLine("AUTHENTICATE +"));
    // "alice\0alice\0pw"
    QCOMPARE(rig.wire.take(),
             QStringList{QStringLiteral("AUTHENTICATE ") +
                         QString::fromLatin1(QByteArray("alice\0alice\0pw", 14).toBase64())});
    QCOMPARE(rig.registration.saslStep(), Step::Responded);
    // The server's repeat is not answered twice.
    rig.registration.authenticate(serverLine("AUTHENTICATE +"));
    QVERIFY(rig.wire.take().isEmpty());
    rig.registration.saslSucceeded();
    QCOMPARE(rig.wire.take(), QStringList{QStringLiteral("CAP END")});
    QCOMPARE(giveUp.count(), 0);
}

void TstRegistration::loginFailuresGiveUp_data()
{
    QTest::addColumn<int>("mechanism");
    QTest::addColumn<QStringList>("server");
    QTest::addColumn<bool>("aborted"); // the client gave the exchange up: AUTHENTICATE *
    QTest::newRow("mechanism not offered")
        << int(SaslMechanism::Plain) << QStringList{QStringLiteral(":s CAP * LS :sasl=EXTERNAL")}
        << false;
    QTest::newRow("capability refused")
        << int(SaslMechanism::Plain)
        << QStringList{QStringLiteral(":s CAP * LS :sasl"), QStringLiteral(":s CAP * NAK :sasl")}
        << false;
    QTest::newRow("904") << int(SaslMechanism::Plain)
                         << QStringList{QStringLiteral(":s CAP * LS :sasl"),
                                        QStringLiteral(":s CAP * ACK :sasl"),
                                        QStringLiteral(":s 904 * :bad password")}
                         << false;
    // A challenge it cannot read: AUTHENTICATE *, and the failure once the server answers.
    QTest::newRow("challenge not base64")
        << int(SaslMechanism::ScramSha256)
        << QStringList{QStringLiteral(":s CAP * LS :sasl"), QStringLiteral(":s CAP * ACK :sasl"),
                       QStringLiteral("AUTHENTICATE +"), QStringLiteral("AUTHENTICATE !!!"),
                       QStringLiteral(":s 906 * :aborted")}
        << true;
    // SCRAM: a success the server has not proved is none.
    QTest::newRow("SCRAM success without the server's proof")
        << int(SaslMechanism::ScramSha256)
        << QStringList{QStringLiteral(":s CAP * LS :sasl"), QStringLiteral(":s CAP * ACK :sasl"),
                       QStringLiteral("AUTHENTICATE +"), QStringLiteral(":s 903 * :ok")}
        << false;
}

void TstRegistration::loginFailuresGiveUp()
{
    QFETCH(int, mechanism);
    QFETCH(QStringList, server);
    QFETCH(bool, aborted);
    IrcSettings s = baseSettings();
    s.saslMechanism = SaslMechanism(mechanism);
    s.saslUser = QStringLiteral("alice");
    s.saslPassword = QStringLiteral("pw");
    Rig rig(s);
    QSignalSpy giveUp(&rig.registration, &net::Registration::giveUp);
    rig.registration.begin(rig.registration.route());
    rig.registration.opened();
    for (const QString &line : server) {
        const irc::Message m = serverLine(line.toUtf8().constData());
        if (m.command == QLatin1String("CAP"))
            rig.registration.cap(m);
        else if (m.command == QLatin1String("AUTHENTICATE"))
            rig.registration.authenticate(m);
        else if (m.command == QLatin1String("903"))
            rig.registration.saslSucceeded();
        else
            rig.registration.saslError(m);
    }
    QCOMPARE(giveUp.count(), 1);
    QCOMPARE(giveUp.first().first().toString(), QStringLiteral("SASL authentication failed"));
    QVERIFY(!rig.wire.lines.contains(QStringLiteral("CAP END")));
    QCOMPARE(rig.wire.lines.contains(QStringLiteral("AUTHENTICATE *")), aborted);
    QVERIFY(!rig.registration.loggedIn());
}

// A NAK that answers no CAP REQ of ours neither fails the login nor ends the negotiation
// before it (a CAP END there would leave the login no way to happen).
void TstRegistration::strayNakLeavesTheLoginToCome()
{
    IrcSettings s = baseSettings();
    s.saslUser = QStringLiteral("alice");
    s.saslPassword = QStringLiteral("pw");
    Rig rig(s);
    QSignalSpy giveUp(&rig.registration, &net::Registration::giveUp);
    rig.open();
    rig.registration.cap(serverLine(":s CAP * NAK :multi-prefix"));
    QVERIFY(rig.wire.take().isEmpty());
    rig.registration.cap(serverLine(":s CAP * LS :sasl"));
    QCOMPARE(rig.wire.take(), QStringList{QStringLiteral("CAP REQ sasl")});
    QCOMPARE(giveUp.count(), 0);
}

void TstRegistration::stsUpgradeInPlainText()
{
    IrcSettings s = baseSettings();
    s.password = QStringLiteral("secret");
    Rig rig(s);
    QSignalSpy upgrade(&rig.registration, &net::Registration::upgradeToTls);
    net::Registration::Route route = rig.registration.route();
    QVERIFY(!route.tls);
    QCOMPARE(route.port, 6667);
    rig.registration.begin(route);
    rig.registration.opened();
    // A duration in plain text could be anyone's: only the way to TLS counts.
    rig.registration.cap(serverLine(":s CAP * LS :sts=port=6697,duration=300"));
    QCOMPARE(upgrade.count(), 1);
    QCOMPARE(upgrade.first().first().value<quint16>(), quint16(6697));
    // The password never crossed in plain text.
    QCOMPARE(rig.wire.lines, QStringList{QStringLiteral("CAP LS 302")});
    route = rig.registration.route();
    QVERIFY(route.tls);
    QCOMPARE(route.port, 6697);
    QCOMPARE(route.why, QStringLiteral("STS upgrade"));
    // Over TLS the offer's port is not followed again.
    rig.wire.take();
    rig.registration.begin(route);
    rig.registration.opened();
    rig.registration.cap(serverLine(":s CAP * LS :sts=port=7000"));
    QCOMPARE(upgrade.count(), 1);
    const QStringList overTls =
        QStringList{QStringLiteral("CAP LS 302"), QStringLiteral("PASS secret")} + kNickUser +
        QStringList{QStringLiteral("CAP END")};
    QCOMPARE(rig.wire.lines, overTls);
}

// A bouncer is told by a capability only bouncers offer; what the list says of it is kept
// only while negotiating, and a new connection starts without it.
void TstRegistration::bouncerToldByItsCapabilities_data()
{
    QTest::addColumn<QStringList>("server");
    QTest::addColumn<QString>("sign");
    QTest::newRow("ZNC") << QStringList{QStringLiteral(
                                ":irc.znc.in CAP unknown-nick LS :batch cap-notify echo-message "
                                "znc.in/batch znc.in/self-message znc.in/server-time-iso")}
                         << QStringLiteral("znc.in/batch");
    QTest::newRow("soju, in the second line of a 302 list")
        << QStringList{QStringLiteral(":s CAP * LS * :sasl=PLAIN batch"),
                       QStringLiteral(":s CAP * LS :soju.im/bouncer-networks=x")}
        << QStringLiteral("soju.im/bouncer-networks");
    QTest::newRow("the IRCv3 draft")
        << QStringList{QStringLiteral(":s CAP * LS :draft/bouncer-networks message-tags")}
        << QStringLiteral("draft/bouncer-networks");
    QTest::newRow("a server") << QStringList{QStringLiteral(
                                     ":s CAP * LS :away-notify sasl=PLAIN znc.example/x")}
                              << QString();
}

void TstRegistration::bouncerToldByItsCapabilities()
{
    QFETCH(QStringList, server);
    QFETCH(QString, sign);
    Rig rig(baseSettings());
    rig.open();
    for (const QString &line : std::as_const(server))
        rig.registration.cap(serverLine(line.toUtf8().constData()));
    QCOMPARE(rig.registration.bouncerSign(), sign);
    rig.open();
    QCOMPARE(rig.registration.bouncerSign(), QString());
}

GRIDWICK_TEST_GUILESS_MAIN(TstRegistration)
#include "tst_registration.moc"
