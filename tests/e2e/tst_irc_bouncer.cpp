// gridwick-irc through a bouncer: ZNC from Debian's package in front of a real ngircd, alice's
// gridwick-irc reaching it through a relay the test can cut, bob's straight on the server.
// The bouncer is told by what it announces (ZNC's znc.in/ capabilities), the pacing follows
// the server behind it, and a connection lost to the bouncer during a session is said on
// stderr when it comes back: the bouncer kept alice's nick on IRC, so bob's side saw nothing,
// and what bob sent meanwhile (CTCP, which the bouncer keeps no copy of) is lost. alice's
// usual client, attached to the same bouncer, sees the game's requests.

#include "support/bouncer_fixture.h"
#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "support/test_main.h"

#include <QTemporaryFile>
#include <QtTest>

using testsupport::BouncerFixture;
using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;
using testsupport::RawIrcClient;
using testsupport::TcpRelay;

namespace {

constexpr int kWait = 30000;

// Short waits, so that a reconnect is seen in well under a second.
const QStringList kQuickReconnect = {QStringLiteral("--reconnect-ms"), QStringLiteral("100"),
                                     QStringLiteral("--reconnect-max-ms"), QStringLiteral("300")};

const BouncerFixture::User kAlice{QStringLiteral("alice"), QStringLiteral("bouncer-secret")};

QString said(const QString &text)
{
    return QStringLiteral("gridwick-irc: ") + text;
}

} // namespace

class TstIrcBouncer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void bouncerToldAndPacingOfTheServerBehindIt();
    void messagesWhileAwayAreLostAndSaid();

private:
    // alice through the relay to the bouncer, bob on the server; both registered, and
    // alice's usual client attached to the bouncer too.
    bool startPlayers(QString *error);

    std::unique_ptr<IrcServerFixture> m_server;
    std::unique_ptr<BouncerFixture> m_bouncer;
    std::unique_ptr<TcpRelay> m_relay;
    QTemporaryFile m_passwordFile;
    std::unique_ptr<IrcPlayer> m_alice;
    std::unique_ptr<IrcPlayer> m_bob;
    std::unique_ptr<RawIrcClient> m_usual;
};

void TstIrcBouncer::initTestCase()
{
    for (const QString &why :
         {IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd), BouncerFixture::missing()}) {
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }
    m_server = std::make_unique<IrcServerFixture>(IrcServerFixture::Kind::Ngircd);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
    m_bouncer = std::make_unique<BouncerFixture>(m_server->address());
    QVERIFY2(m_bouncer->start({kAlice}, &error), qPrintable(error));
    QVERIFY(m_passwordFile.open());
    m_passwordFile.write(BouncerFixture::passwordOf(kAlice).toUtf8() + '\n');
    m_passwordFile.close();
}

bool TstIrcBouncer::startPlayers(QString *error)
{
    m_relay = std::make_unique<TcpRelay>(QStringLiteral("127.0.0.1"), m_bouncer->port());
    if (!m_relay->listen(error))
        return false;
    m_alice = std::make_unique<IrcPlayer>(QStringLiteral("alice"));
    m_bob = std::make_unique<IrcPlayer>(QStringLiteral("bob"));
    const QStringList alicePassword = {QStringLiteral("--password-file"),
                                       m_passwordFile.fileName()};
    // alice at the default pacing (the pacing of the server behind the bouncer); bob unpaced,
    // asking often whether alice is still on IRC.
    if (!m_alice->start(m_relay->address(), kQuickReconnect + alicePassword, error) ||
        !m_bob->start(m_server->address(),
                      kQuickReconnect + testsupport::fastPacing() +
                          QStringList{QStringLiteral("--watch-interval-ms"), QStringLiteral("300")},
                      error))
        return false;
    if (!QTest::qWaitFor([&] { return m_alice->registered() && m_bob->registered(); }, kWait)) {
        *error = m_alice->irc.errText() + m_bob->irc.errText();
        return false;
    }
    m_usual = std::make_unique<RawIrcClient>(QStringLiteral("alice"));
    m_usual->setPassword(BouncerFixture::passwordOf(kAlice).toUtf8());
    return m_usual->connectAndRegister(m_bouncer->port(), error);
}

// alice's client says it met a bouncer, by ZNC's capabilities, and paces by the server behind
// it (its 004 and 005 come through); messages go both ways as ever.
void TstIrcBouncer::bouncerToldAndPacingOfTheServerBehindIt()
{
    QString error;
    QVERIFY2(startPlayers(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(m_alice->irc.errText().contains(said(
                                 QStringLiteral("the server is a bouncer (it offers znc.in/"))),
                             kWait);
    QVERIFY2(m_alice->irc.errText().contains(said(QStringLiteral("paced as for ngircd servers"))),
             qPrintable(m_alice->irc.errText()));
    QVERIFY(!m_bob->irc.errText().contains(QStringLiteral("bouncer")));
    QVERIFY(m_alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                 QStringLiteral("through the bouncer")));
    QTRY_COMPARE_WITH_TIMEOUT(testsupport::dataOf(m_bob->game.peerMessages()),
                              QStringList{QStringLiteral("through the bouncer")}, kWait);
    // ZNC does not echo the game's requests to alice's usual client: a round trip to the
    // bouncer after them brings nothing of them.
    const qsizetype before = m_usual->lines().size();
    m_usual->sendLine("PING :after");
    QVERIFY(m_usual->waitForLine([](const QByteArray &l) { return l.contains("PONG"); }, kWait,
                                 before));
    for (const QByteArray &line : m_usual->lines())
        QVERIFY2(!line.contains("PRIVMSG bob"), line.constData());
    QVERIFY(
        m_bob->sendMessage(QStringLiteral("alice"), QStringLiteral("GAME"), QStringLiteral("TSC")));
    QTRY_COMPARE_WITH_TIMEOUT(testsupport::dataOf(m_alice->game.peerMessages()),
                              QStringList{QStringLiteral("TSC")}, kWait);
}

// A session: alice's door holds bob. Her connection to the bouncer is cut; the bouncer keeps
// her nick on IRC, so bob's client sees nobody leave, and the move bob makes meanwhile reaches
// the bouncer (her usual client, attached there, sees it) but not her game. Back, her client
// says on stderr that messages sent meanwhile may be lost; what bob sends after arrives.
void TstIrcBouncer::messagesWhileAwayAreLostAndSaid()
{
    QString error;
    QVERIFY2(startPlayers(&error), qPrintable(error));
    QVERIFY(m_alice->game.sendCommand(QStringLiteral("/%grwdoor = bob")));
    QVERIFY(m_bob->game.sendCommand(QStringLiteral("/%grwdoor = alice")));
    QTRY_VERIFY_WITH_TIMEOUT(m_bob->irc.errText().contains(said(QStringLiteral("alice is on IRC"))),
                             kWait);

    const int lost = m_alice->irc.errCount(QStringLiteral("disconnected"));
    m_relay->cut();
    QTRY_VERIFY_WITH_TIMEOUT(m_alice->irc.errCount(QStringLiteral("disconnected")) > lost, kWait);
    const qsizetype seen = m_usual->lines().size();
    QVERIFY(
        m_bob->sendMessage(QStringLiteral("alice"), QStringLiteral("GAME"), QStringLiteral("BSR")));
    QVERIFY2(m_usual->waitForLine(
                 [](const QByteArray &l) {
                     return l.startsWith(":bob!") && l.contains("PRIVMSG alice :\x01GRD BSR\x01");
                 },
                 kWait, seen),
             qPrintable(QStringLiteral("the usual client did not see bob's move:\n") +
                        QString::fromUtf8(m_usual->lines().join('\n')) + m_bob->irc.errText()));

    m_relay->resume();
    QTRY_VERIFY_WITH_TIMEOUT(
        m_alice->irc.errText().contains(said(QStringLiteral(
            "back through the bouncer during a session with bob: what bob sent while we were "
            "away from it may be lost (bouncers keep no CTCP)"))),
        kWait);
    QVERIFY(
        m_bob->sendMessage(QStringLiteral("alice"), QStringLiteral("GAME"), QStringLiteral("MSC")));
    QTRY_VERIFY_WITH_TIMEOUT(
        testsupport::dataOf(m_alice->game.peerMessages()).contains(QStringLiteral("MSC")), kWait);
    QCOMPARE(testsupport::dataOf(m_alice->game.peerMessages()), QStringList{QStringLiteral("MSC")});
    QVERIFY2(!m_bob->irc.errText().contains(QStringLiteral("alice has left IRC")),
             qPrintable(m_bob->irc.errText()));
}

GRIDWICK_TEST_GUILESS_MAIN(TstIrcBouncer)
#include "tst_irc_bouncer.moc"
