// gridwick-irc against real servers when the network moves under it: a server restart, a
// nick held by someone else, inspircd's registration, and TLS: trusted, pinned, refused, and
// with a client certificate the server sees.

#include "support/irc_server_fixture.h"
#include "support/standin_game.h"
#include "support/test_certificates.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

using testsupport::Delivered;
using testsupport::IrcPlayer;
using testsupport::IrcServerFixture;
using Kind = testsupport::IrcServerFixture::Kind;

Q_DECLARE_METATYPE(testsupport::IrcServerFixture::Kind)

namespace {

// Applies to each wait by itself. Keep it below the client's default nick retry of 30 s, or the
// timer could win the nick back in the inspircd row and hide a MONITOR that does not work.
constexpr int kWait = 20000;

// Joins key and data, so a GAME message with MSC reads "GAME:MSC", the form in which the tests
// list what they send. Nick and buffer are left out, so the tests check the sender separately.
QStringList peerData(const QList<Delivered> &messages)
{
    QStringList out;
    for (const Delivered &d : messages)
        out << d.key + QLatin1Char(':') + d.data;
    return out;
}

} // namespace

class TstIrcNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void serverRestartReconnectsAndDeliversQueued();
    void nickInUseIsWonBack_data();
    void nickInUseIsWonBack();
    void inspircdRegistrationAndCtcp();
    void tls_data();
    void tls();
    void tlsClientCertificateInspircd();
};

// Stops the server under two registered clients, lets alice's game send three messages meanwhile,
// and brings the server back with bob registered first. The queued messages must then all arrive,
// and both clients must have registered a second time.
void TstIrcNetwork::serverRestartReconnectsAndDeliversQueued()
{
    if (const QString why = IrcServerFixture::missing(Kind::Ngircd); !why.isEmpty())
        QSKIP(qPrintable(why));
    IrcServerFixture server(Kind::Ngircd);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    IrcPlayer alice(QStringLiteral("alice"));
    IrcPlayer bob(QStringLiteral("bob"));
    QVERIFY2(alice.start(server.address(), testsupport::fastPacing(), &error), qPrintable(error));
    QVERIFY2(bob.start(server.address(), testsupport::fastPacing(), &error), qPrintable(error));
    // One NICK message each is the starting count; the waits for a second one further down rely on
    // it.
    QTRY_COMPARE_WITH_TIMEOUT(alice.game.nickMessages().size(), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(bob.game.nickMessages().size(), 1, kWait);

    server.stop();
    QTRY_VERIFY_WITH_TIMEOUT(alice.irc.errText().contains(QStringLiteral("disconnected")), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(bob.irc.errText().contains(QStringLiteral("disconnected")), kWait);
    // A line of its own, written after "disconnected": wait for it too.
    QTRY_VERIFY_WITH_TIMEOUT(alice.irc.errText().contains(QStringLiteral("reconnecting in 1 s")),
                             kWait);

    // The game goes on sending while IRC is away: every line is still taken at once.
    const QStringList sent = {QStringLiteral("MESSAGE:while away"), QStringLiteral("GAME:MSC"),
                              QStringLiteral("MESSAGE:  blanks  ")};
    // The first colon divides key from data: section 0 to 0 is the key, and everything from
    // section 1 on is the data. "MESSAGE:  blanks  " is sent as MESSAGE with the blanks on both
    // sides kept.
    for (const QString &m : sent)
        QVERIFY(alice.sendMessage(QStringLiteral("bob"), m.section(QLatin1Char(':'), 0, 0),
                                  m.section(QLatin1Char(':'), 1)));

    // Bob must be back before alice sends, or the server has nobody to relay to: alice is
    // paused until then.
    const qint64 alicePid = alice.irc.process().processId();
    // A stopped process runs no timers, so alice's client cannot reconnect and send its queue
    // until SIGCONT, however long bob takes.
    QCOMPARE(::kill(pid_t(alicePid), SIGSTOP), 0);
    QVERIFY2(server.restart(&error), qPrintable(error));
    // Bob's second NICK message shows that he has registered on the restarted server, so alice may
    // go on.
    QTRY_COMPARE_WITH_TIMEOUT(bob.game.nickMessages().size(), 2, kWait);
    // Seen once under load, not reproduced: alice's client gone by now. Say how it ended.
    QVERIFY2(::kill(pid_t(alicePid), SIGCONT) == 0,
             qPrintable(QStringLiteral("SIGCONT to alice's gridwick-irc: %1; exit status %2; "
                                       "it said:\n%3")
                            .arg(QString::fromLocal8Bit(std::strerror(errno)))
                            .arg(alice.irc.process().exitCode())
                            .arg(alice.irc.errText())));

    // Waiting for the count first lets the comparison of the order below run once, on the full
    // list.
    QTRY_COMPARE_WITH_TIMEOUT(bob.game.peerMessages().size(), 3, kWait);
    // The move went ahead of the chat queued before it; chat keeps its own order.
    QCOMPARE(peerData(bob.game.peerMessages()), (QStringList{sent[1], sent[0], sent[2]}));
    for (const Delivered &d : bob.game.peerMessages())
        QCOMPARE(d.nick, QStringLiteral("alice"));
    // A fresh NICK message after every registration.
    QTRY_COMPARE_WITH_TIMEOUT(alice.game.nickMessages().size(), 2, kWait);
    QCOMPARE(alice.game.nickMessages().last().data, QStringLiteral("alice"));
    // Counted over the whole run: once at the start and once after the restart. A further
    // reconnect in between would make it three.
    QCOMPARE(alice.irc.errCount(QStringLiteral("registered as alice")), 2);
}

void TstIrcNetwork::nickInUseIsWonBack_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("args");
    // ngircd has no MONITOR: the client retries on its timer (made short here).
    QTest::newRow("ngircd, retry timer")
        << Kind::Ngircd << QStringList{QStringLiteral("--nick-retry-ms"), QStringLiteral("300")};
    // inspircd tells us through MONITOR; the timer stays at its default of 30 s, far beyond
    // this test's patience, so only MONITOR can make it pass.
    QTest::newRow("inspircd, MONITOR") << Kind::Inspircd << QStringList{};
}

// A raw client holds carol before gridwick-irc asks for that nick, so the program has to settle
// for carol_. The test shows that it can be reached under that name, lets the holder quit, and
// waits for the program to take carol back by the means the row allows.
void TstIrcNetwork::nickInUseIsWonBack()
{
    QFETCH(Kind, kind);
    QFETCH(QStringList, args);
    if (const QString why = IrcServerFixture::missing(kind); !why.isEmpty())
        QSKIP(qPrintable(why));
    IrcServerFixture server(kind);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    testsupport::RawIrcClient holder(QStringLiteral("carol"));
    QVERIFY2(holder.connectAndRegister(server.port(), &error), qPrintable(error));

    IrcPlayer carol(QStringLiteral("carol"));
    QVERIFY2(carol.start(server.address(), testsupport::fastPacing() + args, &error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(carol.irc.errText().contains(QStringLiteral("registered as carol_")),
                             kWait);
    // value(0) gives an empty Delivered as long as no message has come, so the wait can poll from
    // the start; first() must not be called on an empty list.
    QTRY_COMPARE_WITH_TIMEOUT(carol.game.nickMessages().value(0).data, QStringLiteral("carol_"),
                              kWait);
    // While we go by carol_, a peer reaches us there.
    holder.sendLine("PRIVMSG carol_ :\x01GRK MESSAGE\x01");
    // The two lines make one message: GRK brings the key and GRD the data. That is why the count
    // below is 1.
    holder.sendLine("PRIVMSG carol_ :\x01GRD to carol_\x01");
    QTRY_COMPARE_WITH_TIMEOUT(carol.game.peerMessages().size(), 1, kWait);
    // The buffer is copied from the message itself, so the comparison covers only nick, key and
    // data.
    QCOMPARE(carol.game.peerMessages().first(),
             (Delivered{carol.game.peerMessages().first().buffer, QStringLiteral("carol"),
                        QStringLiteral("MESSAGE"), QStringLiteral("to carol_")}));

    // Quitting frees the nick on the server, and from here on the client can get it back.
    holder.quit();
    // The text would match "now known as carol_" as well. The data of the second NICK message,
    // compared below, settles which nick it is.
    QTRY_VERIFY_WITH_TIMEOUT(carol.irc.errText().contains(QStringLiteral("now known as carol")),
                             kWait);
    QTRY_COMPARE_WITH_TIMEOUT(carol.game.nickMessages().size(), 2, kWait);
    QCOMPARE(carol.game.nickMessages().last().data, QStringLiteral("carol"));

    // And the won-back nick is ours on the wire.
    testsupport::RawIrcClient peer(QStringLiteral("dave"));
    // The client's own word is not enough: a newcomer writes to carol, and the server must hand
    // the message to this client.
    QVERIFY2(peer.connectAndRegister(server.port(), &error), qPrintable(error));
    peer.sendLine("PRIVMSG carol :\x01GRK GAME\x01");
    peer.sendLine("PRIVMSG carol :\x01GRD TSC\x01");
    QTRY_COMPARE_WITH_TIMEOUT(carol.game.peerMessages().size(), 2, kWait);
    QCOMPARE(carol.game.peerMessages().last().nick, QStringLiteral("dave"));
    QCOMPARE(carol.game.peerMessages().last().data, QStringLiteral("TSC"));
}

// Two clients register on inspircd and send each other the same list, interleaved, so both
// directions carry traffic at once.
void TstIrcNetwork::inspircdRegistrationAndCtcp()
{
    if (const QString why = IrcServerFixture::missing(Kind::Inspircd); !why.isEmpty())
        QSKIP(qPrintable(why));
    IrcServerFixture server(Kind::Inspircd);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    IrcPlayer alice(QStringLiteral("alice"));
    IrcPlayer bob(QStringLiteral("bob"));
    QVERIFY2(alice.start(server.address(), testsupport::fastPacing(), &error), qPrintable(error));
    QVERIFY2(bob.start(server.address(), testsupport::fastPacing(), &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(alice.game.nickMessages().value(0).data, QStringLiteral("alice"),
                              kWait);
    QTRY_COMPARE_WITH_TIMEOUT(bob.game.nickMessages().value(0).data, QStringLiteral("bob"), kWait);

    // Besides the different keys, the list has data that is empty, data with a blank at either end
    // and data outside ASCII, which must all come through unchanged.
    const QStringList messages = {
        QStringLiteral("REQUESTS:alice"),  QStringLiteral("ACCEPTS:bob"),
        QStringLiteral("GAME:START"),      QStringLiteral("GAME:TSC"),
        QStringLiteral("MESSAGE:"),        QStringLiteral("MESSAGE: trailing blank "),
        QStringLiteral("MESSAGE:Grüße ✓"), QStringLiteral("ENDS:alice"),
        QStringLiteral("DENIED:bob")};
    for (const QString &m : messages) {
        QVERIFY(alice.sendMessage(QStringLiteral("bob"), m.section(QLatin1Char(':'), 0, 0),
                                  m.section(QLatin1Char(':'), 1)));
        QVERIFY(bob.sendMessage(QStringLiteral("alice"), m.section(QLatin1Char(':'), 0, 0),
                                m.section(QLatin1Char(':'), 1)));
    }
    // The whole list is compared at each poll, so a message that is missing, doubled, changed or
    // out of order keeps the test from passing.
    QTRY_COMPARE_WITH_TIMEOUT(peerData(bob.game.peerMessages()), messages, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(peerData(alice.game.peerMessages()), messages, kWait);
    QCOMPARE(bob.game.peerMessages().first().nick, QStringLiteral("alice"));
    QCOMPARE(alice.game.peerMessages().first().nick, QStringLiteral("bob"));

    // The game may ask for the nick at any time: the second NICK message comes from this command,
    // with no new registration.
    QVERIFY(alice.game.sendCommand(QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(alice.game.nickMessages().size(), 2, kWait);
}

void TstIrcNetwork::tls_data()
{
    // The first column selects the options given to the client in tls(), the second says whether
    // it should get onto the server with them.
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("registers");
    QTest::newRow("certificate trusted with --tls-ca") << QStringLiteral("ca") << true;
    QTest::newRow("unknown certificate refused") << QStringLiteral("none") << false;
    QTest::newRow("--tls-insecure, explicitly") << QStringLiteral("insecure") << true;
    QTest::newRow("certificate pinned with --tls-pin") << QStringLiteral("pin") << true;
}

// Starts ngircd with TLS and one client whose options differ by row. A refused client must say why
// and stay unregistered; one that gets in must also deliver a message to a peer on the plain port.
void TstIrcNetwork::tls()
{
    QFETCH(QString, how);
    QFETCH(bool, registers);
    if (const QString why = IrcServerFixture::missing(Kind::Ngircd, true); !why.isEmpty())
        QSKIP(qPrintable(why));
    IrcServerFixture::Options options;
    options.tls = true;
    IrcServerFixture server(Kind::Ngircd, options);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));

    QStringList args = testsupport::fastPacing() << QStringLiteral("--tls");
    // "none" matches no branch, so that client has only --tls and no reason to accept the
    // certificate. The pin is the SHA-256 of the first certificate in the CA file, taken over its
    // DER bytes and written as hex pairs with colons. The row therefore needs that file to begin
    // with the certificate the server presents.
    if (how == QLatin1String("ca"))
        args << QStringLiteral("--tls-ca") << server.caFile();
    else if (how == QLatin1String("insecure"))
        args << QStringLiteral("--tls-insecure");
    else if (how == QLatin1String("pin"))
        args << QStringLiteral("--tls-pin")
             << QString::fromLatin1(QCryptographicHash::hash(
                                        QSslCertificate::fromPath(server.caFile()).value(0).toDer(),
                                        QCryptographicHash::Sha256)
                                        .toHex(':'));
    IrcPlayer alice(QStringLiteral("alice"));
    QVERIFY2(alice.start(server.tlsAddress(), args, &error), qPrintable(error));
    if (!registers) {
        QTRY_VERIFY_WITH_TIMEOUT(
            alice.irc.errText().contains(QStringLiteral("TLS certificate refused")), kWait);
        // Checked without waiting, so the fingerprint has to be on stderr by the time the refusal
        // is seen there.
        QVERIFY(alice.irc.errText().contains(QStringLiteral("SHA-256 fingerprint ")));
        // The reconnect notice shows that the attempt is over, which gives the check for no
        // registration below its meaning.
        QTRY_VERIFY_WITH_TIMEOUT(alice.irc.errText().contains(QStringLiteral("reconnecting in")),
                                 kWait);
        QVERIFY(!alice.registered());
        // The rest needs a registered alice, so the refused row ends here.
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(alice.registered(), kWait);
    // Going without the check is allowed, but the client has to say so on stderr.
    if (how == QLatin1String("insecure"))
        QVERIFY(alice.irc.errText().contains(QStringLiteral("certificate is not checked")));

    // A plain-text peer on the same server gets our messages.
    IrcPlayer bob(QStringLiteral("bob"));
    QVERIFY2(bob.start(server.address(), testsupport::fastPacing(), &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(bob.registered(), kWait);
    QVERIFY(alice.sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                              QStringLiteral("over TLS")));
    QTRY_COMPARE_WITH_TIMEOUT(peerData(bob.game.peerMessages()),
                              QStringList{QStringLiteral("MESSAGE:over TLS")}, kWait);
}

// inspircd is asked for SASL nowhere here (its SASL needs services): what is shown is that
// the certificate given with --tls-cert/--tls-key is the one the server knows us by.
void TstIrcNetwork::tlsClientCertificateInspircd()
{
    if (const QString why = IrcServerFixture::missing(Kind::Inspircd, true); !why.isEmpty())
        QSKIP(qPrintable(why));
    IrcServerFixture::Options options;
    options.tls = true;
    IrcServerFixture server(Kind::Inspircd, options);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    // Filled in by makeTestCertificate(): the paths go to alice's client as options, and the
    // fingerprint is what the server's answer is compared with.
    TestCertificate mine;
    QVERIFY2(makeTestCertificate(server.folder(), QStringLiteral("alice"), QStringLiteral("alice"),
                                 &mine, &error),
             qPrintable(error));

    IrcPlayer alice(QStringLiteral("alice"));
    QVERIFY2(alice.start(server.tlsAddress(),
                         testsupport::fastPacing()
                             << QStringLiteral("--tls") << QStringLiteral("--tls-ca")
                             << server.caFile() << QStringLiteral("--tls-cert")
                             << mine.certificateFile << QStringLiteral("--tls-key") << mine.keyFile,
                         &error),
             qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(alice.registered(), kWait);

    // 276: "alice :has TLS client certificate fingerprint HEX".
    testsupport::RawIrcClient bob(QStringLiteral("bob"));
    QVERIFY2(bob.connectAndRegister(server.port(), &error), qPrintable(error));
    bob.sendLine("WHOIS alice");
    // 318 ends the WHOIS reply. The server sends the other lines of the reply before it, so a 276
    // line, if there is one, has been read by now.
    QVERIFY2(bob.waitForLine([](const QByteArray &l) { return l.contains(" 318 "); }, kWait),
             qPrintable(server.output()));
    QByteArray certLine;
    // Without a 276 line certLine stays empty, and the check below fails as it should.
    for (const QByteArray &l : bob.lines()) {
        if (l.contains(" 276 "))
            certLine = l;
    }
    // Colons are dropped and both sides are put in lower case, so "AB:CD" is looked for as "abcd"
    // and the server's choice of case does not matter.
    const QByteArray expected = mine.fingerprint.toLatin1().replace(":", "").toLower();
    QVERIFY2(certLine.toLower().contains(expected),
             (certLine + " / expected " + expected).constData());

    // And the connection carries the game's messages as any other.
    IrcPlayer carol(QStringLiteral("carol"));
    // The raw client above still holds bob on this server, so the receiving player needs another
    // nick.
    QVERIFY2(carol.start(server.address(), testsupport::fastPacing(), &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(carol.registered(), kWait);
    QVERIFY(alice.sendMessage(QStringLiteral("carol"), QStringLiteral("MESSAGE"),
                              QStringLiteral("with a certificate")));
    QTRY_COMPARE_WITH_TIMEOUT(peerData(carol.game.peerMessages()),
                              QStringList{QStringLiteral("MESSAGE:with a certificate")}, kWait);
}

// The test class with its Q_OBJECT is defined in this source file, so the moc output has to be
// included at the end, after the class.
GRIDWICK_TEST_GUILESS_MAIN(TstIrcNetwork)
#include "tst_irc_network.moc"
