// The default pacing against a server's default flood protection: 40 lines in a row (20
// messages) all arrive and the connection stays up. Built once per server (PACING_SERVER),
// so that the two slow runs go in parallel.

#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "support/test_main.h"

#include <QtTest>

using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;
using Kind = testsupport::IrcServerFixture::Kind;

namespace {

// 40 lines at one a second after the burst, and the registration lines before them.
constexpr int kWait = 120000;

Kind serverKind()
{
    for (const Kind kind : {Kind::Ngircd, Kind::Inspircd, Kind::Hybrid, Kind::Irc2}) {
        if (IrcServerFixture::kindName(kind) == QLatin1String(PACING_SERVER))
            return kind;
    }
    return Kind::Ngircd;
}

} // namespace

class TstIrcPacing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void serverFloodProtectionIsLive();
    void fortyLinesAllArriveAndTheConnectionStays();

private:
    std::unique_ptr<IrcServerFixture> m_server;
};

void TstIrcPacing::initTestCase()
{
    if (const QString why = IrcServerFixture::missing(serverKind()); !why.isEmpty())
        QSKIP(qPrintable(why));
    IrcServerFixture::Options options;
    options.fast = false; // the package's own flood settings
    m_server = std::make_unique<IrcServerFixture>(serverKind(), options);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

void TstIrcPacing::serverFloodProtectionIsLive()
{
    // The same 40 lines without pacing, from a bare client: inspircd kills it for the flood,
    // which is what the pacing has to avoid. (ngircd only slows such a client down.)
    if (serverKind() != Kind::Inspircd)
        QSKIP("ngircd throttles a flood instead of disconnecting");
    testsupport::RawIrcClient blaster(QStringLiteral("blaster"));
    testsupport::RawIrcClient target(QStringLiteral("target"));
    QString error;
    QVERIFY2(target.connectAndRegister(m_server->port(), &error), qPrintable(error));
    QVERIFY2(blaster.connectAndRegister(m_server->port(), &error), qPrintable(error));
    QByteArray burst;
    for (int i = 0; i < 20; ++i)
        burst += "PRIVMSG target :\x01GRK MESSAGE\x01\r\nPRIVMSG target :\x01GRD flood " +
                 QByteArray::number(i) + "\x01\r\n";
    blaster.sendRaw(burst);
    QVERIFY(blaster.waitForDisconnect(30000));
    QVERIFY(blaster.waitForLine([](const QByteArray &l) { return l.contains("Excess Flood"); }, 1));
}

void TstIrcPacing::fortyLinesAllArriveAndTheConnectionStays()
{
    IrcPlayer alice(QStringLiteral("alice"));
    IrcPlayer bob(QStringLiteral("bob"));
    QString error;
    // Default pacing: a burst of 4, then a line a second.
    QVERIFY2(alice.start(m_server->address(), {}, &error), qPrintable(error));
    QVERIFY2(bob.start(m_server->address(), {}, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(alice.registered(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(bob.registered(), 30000);

    QStringList sent;
    for (int i = 0; i < 20; ++i) {
        sent << QStringLiteral("paced %1").arg(i);
        QVERIFY(alice.sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"), sent.last()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(bob.game.peerMessages().size(), 20, kWait);
    QCOMPARE(testsupport::dataOf(bob.game.peerMessages()), sent);
    QVERIFY2(!alice.irc.errText().contains(QStringLiteral("disconnected")),
             qPrintable(alice.irc.errText()));
    QCOMPARE(alice.irc.errCount(QStringLiteral("registered as")), 1);
    QVERIFY(alice.irc.isRunning());
}

GRIDWICK_TEST_GUILESS_MAIN(TstIrcPacing)
#include "tst_irc_pacing.moc"
