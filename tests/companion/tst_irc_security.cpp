// IrcClient's logins and TLS against the scripted server: SASL SCRAM-SHA-256 (a good password,
// a wrong one, servers that fake success) and EXTERNAL with a client certificate, mechanisms
// the server does not offer, certificate pins, and strict transport security (STS): the
// upgrade from plain text (before any server password goes), a stored policy obeyed,
// removed, and never left for plain text.

#include "companion/auth/sts_store.h"
#include "companion/auth/tls_pin.h"
#include "companion/net/irc_client.h"
#include "support/scram_server.h"
#include "scripted_irc_server.h"
#include "support/test_certificates.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// Limit in milliseconds for the polling waits. They return as soon as their condition holds, so
// the full ten seconds pass only when a test is about to fail.
constexpr int kWait = 10000;

// Baseline for a plain-text client on the loopback address; each test changes only what it is
// about.
IrcSettings settingsFor(quint16 port)
{
    IrcSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.nick = QStringLiteral("alice");
    // A large burst and no interval between lines, so that pacing of the client's output does not
    // stretch the exchanges.
    s.burst = 1000;
    s.lineIntervalMs = 0;
    // Short delays let tests that need several connections in a row finish within kWait. Tests
    // that inspect the state after a failure replace them with longer ones.
    s.firstBackoffMs = 50;
    s.maxBackoffMs = 150;
    return s;
}

// Once the PONG with this token is back, whatever the client sent before it on the same connection
// has arrived too, so a check that something was not sent means something. Use a new token for
// each call: the search covers all messages the server holds, and an old PONG would satisfy it at
// once.
bool roundTrip(ScriptedIrcServer &server, const QByteArray &token)
{
    server.send("PING :" + token);
    return QTest::qWaitFor(
        [&] {
            const QList<irc::Message> all = server.messages();
            return std::any_of(all.begin(), all.end(), [&](const irc::Message &m) {
                return m.command == QLatin1String("PONG") && m.param(0) == QLatin1String(token);
            });
        },
        kWait);
}

// Sends the welcome and the end of the MOTD without waiting for any effect, so callers poll for
// the registered state afterwards. It belongs after CAP END, when the client has finished
// negotiating.
void finishRegistration(ScriptedIrcServer &server)
{
    server.send(":irc.test 001 alice :Welcome");
    server.send(":irc.test 376 alice :End of MOTD");
}

// Looks at the latest CAP line only, so it is false while LS or REQ is the last one. has() is
// asked first so that last() is not called when no CAP has come.
bool capEnded(const ScriptedIrcServer &server)
{
    return server.has(QStringLiteral("CAP")) &&
           server.last(QStringLiteral("CAP")).param(0) == QLatin1String("END");
}

// Waits until the client has sent n AUTHENTICATE lines; the last one's payload, decoded.
QByteArray waitAuthenticate(const ScriptedIrcServer &server, qsizetype n)
{
    // The count includes the line that names the mechanism: with SCRAM, n = 2 is the client's
    // first message and n = 3 its final one with the proof. On a timeout the text returned is no
    // SCRAM message, so the caller's next check fails and can show it.
    if (!QTest::qWaitFor([&] { return authenticateParams(server).size() >= n; }, kWait))
        return "(no AUTHENTICATE)";
    return QByteArray::fromBase64(authenticateParams(server).value(n - 1).toLatin1());
}

// Up to the client's AUTHENTICATE MECHANISM: CAP LS with caps, REQ, ACK.
bool startSasl(ScriptedIrcServer &server, const QByteArray &caps)
{
    if (!QTest::qWaitFor([&] { return server.has(QStringLiteral("USER")); }, kWait))
        return false;
    server.send(":irc.test CAP * LS :" + caps);
    // The second CAP should be the client's REQ after its LS. A client that declined SASL and sent
    // END would also make two, but then no AUTHENTICATE follows and the last wait returns false.
    if (!QTest::qWaitFor([&] { return server.count(QStringLiteral("CAP")) == 2; }, kWait))
        return false;
    server.send(":irc.test CAP * ACK :sasl");
    return QTest::qWaitFor([&] { return server.has(QStringLiteral("AUTHENTICATE")); }, kWait);
}

// Opens its own Store on the path, independent of the client under test. The error text is
// dropped, so an empty result does not tell a missing policy from a failed lookup. The lookup goes
// by host alone; the port is part of the answer.
std::optional<sts::Policy> storedPolicy(const QString &file)
{
    QString error;
    return sts::Store(file).lookup(QStringLiteral("127.0.0.1"), QDateTime::currentSecsSinceEpoch(),
                                   &error);
}

} // namespace

// Qt Test runs initTestCase() first, then the other slots in the order declared, calling a test
// once for each row of the _data slot of the same name. The tests share only the temporary
// directory and the two certificates; each makes its own servers and clients.
class TstIrcSecurity : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void scramServerOfTheseTestsMatchesRfc7677();
    void scram_data();
    void scram();
    void scramSecretsMaskedInVerbose();
    void external();
    void mechanismNotOffered_data();
    void mechanismNotOffered();
    void pins_data();
    void pins();
    void stsUpgradeFromPlain_data();
    void stsUpgradeFromPlain();
    void stsPolicyObeyedNextRunAndRemoved();
    void stsPolicyOverTls_data();
    void stsPolicyOverTls();
    void stsTlsFailureNotRetriedInPlainText();
    void stsPolicyFileOfTheProcess();

private:
    // Given to a ScriptedIrcServer, this makes it speak TLS. The paths are filled in by
    // initTestCase().
    ScriptedIrcServer::Tls serverTls() const
    {
        return {m_server.certificateFile, m_server.keyFile};
    }
    // Names the server's own certificate as the CA file, so the certificate check can succeed
    // without a pin. Tests that want a refusal start from settingsFor() or leave the CA out.
    IrcSettings tlsSettingsFor(quint16 port) const
    {
        IrcSettings s = settingsFor(port);
        s.tls = true;
        s.tlsCaFile = m_server.certificateFile;
        return s;
    }

    // Holds the certificates and keys, and the state directory of some started programs. It is
    // deleted with the test object.
    QTemporaryDir m_dir;
    TestCertificate m_server;
    // The identity shown for EXTERNAL, and in pins() a well-formed fingerprint that is not the
    // server's.
    TestCertificate m_client;
};

// When this fails, Qt Test runs none of the tests, so they may take the certificates for granted.
void TstIrcSecurity::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(makeTestCertificate(m_dir.path(), QStringLiteral("server"),
                                 QStringLiteral("localhost"), &m_server, &error),
             qPrintable(error));
    QVERIFY2(makeTestCertificate(m_dir.path(), QStringLiteral("client"), QStringLiteral("alice"),
                                 &m_client, &error),
             qPrintable(error));
}

// The server side is the tests' own: it is right on the RFC's example before it judges
// the client.
void TstIrcSecurity::scramServerOfTheseTestsMatchesRfc7677()
{
    ScramServer server{"pencil", QByteArray::fromBase64("W22ZaJ0SNY7soEsUEjb6gQ==")};
    // A fixed nonce makes both server messages reproducible, so they can be compared byte for
    // byte. The login tests leave it unset.
    server.serverNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
    QCOMPARE(server.first("n,,n=user,r=rOprNGfwEbeRWgbNEkqO"),
             QByteArray("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                        "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"));
    QByteArray signature;
    QVERIFY(server.check("c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                         "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
                         &signature));
    QCOMPARE(signature.toBase64(), QByteArray("6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
    // The same message with one character of the proof changed, d to e, which turns its first byte
    // from 0x74 into 0x78. Nonce and channel binding are still right, so only the proof can be the
    // reason for the refusal.
    QVERIFY(!server.check("c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                          "p=eHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
                          &signature));
}

void TstIrcSecurity::scram_data()
{
    QTest::addColumn<QString>("clientPassword");
    QTest::addColumn<QByteArray>("serverPassword");
    // 16 bytes take 24 characters of base64 in the s= field. 400 bytes take 536, and the whole
    // message, encoded again for AUTHENTICATE, passes 716 characters, more than the 400 that fit
    // in one chunk.
    QTest::addColumn<int>("saltBytes");
    QTest::addColumn<QString>("server"); // what the server does after the client's proof
    QTest::addColumn<bool>("loggedIn");
    QTest::newRow("good password") << QStringLiteral("pencil") << QByteArray("pencil") << 16
                                   << QStringLiteral("honest") << true;
    // The two literals must hold the same text: the client encodes the QString as UTF-8 itself,
    // and the server works on the bytes as given.
    QTest::newRow("good password, UTF-8") << QStringLiteral("Grüße ✓") << QByteArray("Grüße ✓")
                                          << 16 << QStringLiteral("honest") << true;
    // A long salt makes the server's first message arrive in two chunks.
    QTest::newRow("good password, challenge in chunks")
        << QStringLiteral("pencil") << QByteArray("pencil") << 400 << QStringLiteral("honest")
        << true;
    // In both wrong-password rows the server refuses the proof; they differ in how it says so, by
    // numeric 904 alone or first by an error inside the SCRAM exchange.
    QTest::newRow("wrong password, 904") << QStringLiteral("pencil") << QByteArray("crayon") << 16
                                         << QStringLiteral("honest") << false;
    QTest::newRow("wrong password, e=invalid-proof")
        << QStringLiteral("pencil") << QByteArray("crayon") << 16 << QStringLiteral("e=") << false;
    // In the two fake-success rows the passwords match and the proof is good, so the server's
    // missing or wrong signature is the only thing that can stop the login.
    QTest::newRow("fake success with a wrong signature")
        << QStringLiteral("pencil") << QByteArray("pencil") << 16
        << QStringLiteral("wrong signature") << false;
    QTest::newRow("fake success without a signature")
        << QStringLiteral("pencil") << QByteArray("pencil") << 16 << QStringLiteral("no signature")
        << false;
}

void TstIrcSecurity::scram()
{
    QFETCH(QString, clientPassword);
    QFETCH(QByteArray, serverPassword);
    QFETCH(int, saltBytes);
    QFETCH(QString, server);
    QFETCH(bool, loggedIn);
    ScriptedIrcServer irc;
    IrcSettings s = settingsFor(irc.port());
    s.saslMechanism = SaslMechanism::ScramSha256;
    s.saslUser = QStringLiteral("user");
    s.saslPassword = clientPassword;
    // Long enough that the next try does not start while the checks after QUIT are running, and
    // with a ceiling high enough not to hide the doubling checked at the end.
    s.firstBackoffMs = 1000;
    s.maxBackoffMs = 60000;
    IrcClient client(s);
    client.start();
    // PLAIN is offered as well, and first, so the test also shows that the client keeps to the
    // mechanism it was set to.
    QVERIFY(startSasl(irc, "sasl=PLAIN,SCRAM-SHA-256"));
    QCOMPARE(authenticateParams(irc), QStringList{QStringLiteral("SCRAM-SHA-256")});
    // A lone + is an empty challenge: it asks the client for its first message.
    irc.send("AUTHENTICATE +");
    const QByteArray clientFirst = waitAuthenticate(irc, 2);
    // The n,, header says that no channel binding is used; the user name and the client's nonce
    // follow.
    QVERIFY2(clientFirst.startsWith("n,,n=user,r="), clientFirst.constData());

    // The bytes start out uninitialized and the loop sets every one. Any value from 0 to 255 will
    // do, since the salt travels as base64.
    QByteArray salt(saltBytes, Qt::Uninitialized);
    for (char &c : salt)
        c = char(QRandomGenerator::global()->bounded(256));
    // first() has to see the client's first message before check() is called: the proof covers the
    // whole exchange, and check() is handed only the final message.
    ScramServer scram{serverPassword, salt};
    sendChallenge(irc, scram.first(clientFirst));
    const QByteArray clientFinal = waitAuthenticate(irc, 3);
    QByteArray signature;
    // For the wrong-password rows the check must fail here, which shows that the refusal sent
    // below rests on the proof and not on the script alone.
    QCOMPARE(scram.check(clientFinal, &signature), serverPassword == clientPassword.toUtf8());

    if (server == QLatin1String("honest")) {
        if (serverPassword == clientPassword.toUtf8()) {
            sendChallenge(irc, "v=" + signature.toBase64());
            // The client believes the signature: "+", and then the server's word.
            QTRY_COMPARE_WITH_TIMEOUT(authenticateParams(irc).value(3), QStringLiteral("+"), kWait);
            irc.send(":irc.test 900 alice alice!u@h user :You are now logged in as user");
            irc.send(":irc.test 903 alice :SASL authentication successful");
        } else {
            irc.send(":irc.test 904 alice :SASL authentication failed");
        }
    } else if (server == QLatin1String("e=")) {
        sendChallenge(irc, "e=invalid-proof");
        // The client declines to go on (AUTHENTICATE *); the server says the login failed.
        QTRY_COMPARE_WITH_TIMEOUT(authenticateParams(irc).value(3), QStringLiteral("*"), kWait);
        irc.send(":irc.test 904 alice :SASL authentication failed");
    } else if (server == QLatin1String("wrong signature")) {
        QByteArray forged = signature;
        // Flips the lowest bit of the first byte, for example 0x40 to 0x41. Length and encoding
        // stay valid, so only comparing the signature can expose it.
        forged[0] = char(forged[0] ^ 1);
        sendChallenge(irc, "v=" + forged.toBase64());
        // Sent at once, without waiting for the client's AUTHENTICATE *: a success numeric right
        // behind the forged signature must not rescue the login.
        irc.send(":irc.test 903 alice :SASL authentication successful");
    } else {
        irc.send(":irc.test 903 alice :SASL authentication successful");
    }

    if (loggedIn) {
        QTRY_VERIFY_WITH_TIMEOUT(capEnded(irc), kWait);
        finishRegistration(irc);
        QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
        return;
    }
    // A failed login, whatever the server claims: no CAP END, QUIT, and a later try. Where
    // the client itself finds the server's last message wrong, it aborts with AUTHENTICATE *
    // first; otherwise nothing follows the proof.
    QTRY_VERIFY_WITH_TIMEOUT(irc.has(QStringLiteral("QUIT")), kWait);
    QVERIFY(!capEnded(irc));
    const bool aborted =
        server == QLatin1String("e=") || server == QLatin1String("wrong signature");
    // Mechanism, first message and final message make three lines; the * of an abort makes four.
    QCOMPARE(authenticateParams(irc).size(), aborted ? 4 : 3);
    if (aborted)
        QCOMPARE(authenticateParams(irc).value(3), QStringLiteral("*"));
    QVERIFY(!client.isRegistered());
    // One failed try doubles the first delay, from 1000 to 2000 ms.
    QCOMPARE(client.nextBackoffMs(), 2000);
}

// No SCRAM message of either side reaches stderr, --verbose or not.
void TstIrcSecurity::scramSecretsMaskedInVerbose()
{
    ScriptedIrcServer irc;
    const QString password = QStringLiteral("scram-secret-3");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The password goes in by the environment, so it is not on the command line.
    env.insert(QStringLiteral("GRIDWICK_IRC_SASL_PASSWORD"), password);
    // Keeps the program away from the state of the user running the tests, where a stored policy
    // could change how it connects.
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    process.setProcessEnvironment(env);
    process.start(testsupport::binDir() + QStringLiteral("/gridwick-irc"),
                  {QStringLiteral("--server"), QStringLiteral("127.0.0.1:%1").arg(irc.port()),
                   QStringLiteral("--nick"), QStringLiteral("alice"), QStringLiteral("--verbose"),
                   QStringLiteral("--sasl-user"), QStringLiteral("user"),
                   QStringLiteral("--sasl-mechanism"), QStringLiteral("scram-sha-256")});
    QVERIFY(process.waitForStarted());
    QVERIFY(startSasl(irc, "sasl=SCRAM-SHA-256"));
    irc.send("AUTHENTICATE +");
    const QByteArray clientFirst = waitAuthenticate(irc, 2);
    ScramServer scram{password.toUtf8(), "0123456789abcdef"};
    // Kept in a variable because its encoded form is looked for in the log later.
    const QByteArray serverFirst = scram.first(clientFirst);
    sendChallenge(irc, serverFirst);
    const QByteArray clientFinal = waitAuthenticate(irc, 3);
    QByteArray signature;
    QVERIFY(scram.check(clientFinal, &signature));
    sendChallenge(irc, "v=" + signature.toBase64());
    QTRY_COMPARE_WITH_TIMEOUT(authenticateParams(irc).value(3), QStringLiteral("+"), kWait);
    irc.send(":irc.test 903 alice :SASL authentication successful");
    QTRY_VERIFY_WITH_TIMEOUT(capEnded(irc), kWait);
    finishRegistration(irc);
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += process.readAllStandardError()).contains("registered as alice"), kWait);
    process.terminate();
    QVERIFY(process.waitForFinished(kWait));
    // Collects what was written up to the exit, so that the search for secrets covers the output
    // to its end.
    err += process.readAllStandardError();

    // These four lines show that the log was on and covers both directions; otherwise finding no
    // secret would prove nothing. Mechanism name and + stay readable, payloads are masked.
    QVERIFY(err.contains("-> AUTHENTICATE SCRAM-SHA-256"));
    QVERIFY(err.contains("-> AUTHENTICATE ****"));
    QVERIFY(err.contains("<- AUTHENTICATE ****"));
    QVERIFY(err.contains("-> AUTHENTICATE +"));
    // The three messages are looked for in the base64 form they have on the wire, the signature as
    // it stands after v=, and the password and nonce as plain text.
    for (const QByteArray &secret :
         {password.toUtf8(), clientFirst.toBase64(), serverFirst.toBase64(), clientFinal.toBase64(),
          signature.toBase64(), scram.nonce})
        QVERIFY2(!err.contains(secret), secret.constData());
}

void TstIrcSecurity::external()
{
    ScriptedIrcServer irc(serverTls());
    IrcSettings s = tlsSettingsFor(irc.port());
    s.saslMechanism = SaslMechanism::External;
    // value(0) gives a null certificate when nothing could be loaded, where indexing an empty list
    // would be out of range.
    s.tlsCertificate = QSslCertificate::fromPath(m_client.certificateFile).value(0);
    QFile key(m_client.keyFile);
    QVERIFY(key.open(QIODevice::ReadOnly));
    // The algorithm must match the key in the file: read as the wrong kind, the key comes out
    // null, which the next check catches.
    s.tlsKey = QSslKey(key.readAll(), QSsl::Ec);
    QVERIFY(!s.tlsKey.isNull());
    IrcClient client(s);
    client.start();
    QVERIFY(startSasl(irc, "sasl=PLAIN,EXTERNAL"));
    QCOMPARE(authenticateParams(irc), QStringList{QStringLiteral("EXTERNAL")});
    // The server knows us by the certificate we showed in the handshake.
    QCOMPARE(tlspin::format(tlspin::fingerprint(irc.peerCertificate())), m_client.fingerprint);
    irc.send("AUTHENTICATE +");
    // Compares the whole list: the client's + is an empty response that leaves the identity to the
    // certificate, and nothing else was sent.
    QTRY_COMPARE_WITH_TIMEOUT(authenticateParams(irc),
                              (QStringList{QStringLiteral("EXTERNAL"), QStringLiteral("+")}),
                              kWait);
    // Answering the challenge is not yet a login: CAP END has to wait for the server's 903.
    QVERIFY(!capEnded(irc));
    irc.send(":irc.test 900 alice alice!u@h alice :You are now logged in as alice");
    irc.send(":irc.test 903 alice :SASL authentication successful");
    QTRY_VERIFY_WITH_TIMEOUT(capEnded(irc), kWait);
    finishRegistration(irc);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
}

void TstIrcSecurity::mechanismNotOffered_data()
{
    QTest::addColumn<SaslMechanism>("mechanism");
    QTest::addColumn<QByteArray>("caps");
    QTest::newRow("SCRAM-SHA-256, server has PLAIN and EXTERNAL")
        << SaslMechanism::ScramSha256 << QByteArray("sasl=PLAIN,EXTERNAL");
    QTest::newRow("EXTERNAL, server has PLAIN and SCRAM-SHA-256")
        << SaslMechanism::External << QByteArray("sasl=PLAIN,SCRAM-SHA-256");
    QTest::newRow("PLAIN, server has SCRAM-SHA-256 only")
        << SaslMechanism::Plain << QByteArray("sasl=SCRAM-SHA-256");
    QTest::newRow("SCRAM-SHA-256, server has no SASL")
        << SaslMechanism::ScramSha256 << QByteArray("multi-prefix");
}

// Does not use startSasl(), which waits for a REQ: here the client must give up straight after the
// LS answer, without falling back to another mechanism or going on without a login.
void TstIrcSecurity::mechanismNotOffered()
{
    QFETCH(SaslMechanism, mechanism);
    QFETCH(QByteArray, caps);
    ScriptedIrcServer irc;
    IrcSettings s = settingsFor(irc.port());
    s.saslMechanism = mechanism;
    // EXTERNAL takes its identity from the certificate, so it gets neither name nor password.
    if (mechanism != SaslMechanism::External) {
        s.saslUser = QStringLiteral("alice");
        s.saslPassword = QStringLiteral("pw");
    }
    s.firstBackoffMs = 1000;
    s.maxBackoffMs = 60000;
    IrcClient client(s);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(irc.has(QStringLiteral("USER")), kWait);
    irc.send(":irc.test CAP * LS :" + caps);
    QTRY_VERIFY_WITH_TIMEOUT(irc.has(QStringLiteral("QUIT")), kWait);
    QCOMPARE(irc.count(QStringLiteral("CAP")), 1); // LS alone: no REQ, no END
    QVERIFY(!irc.has(QStringLiteral("AUTHENTICATE")));
    QVERIFY(!client.isRegistered());
    // Counts as a failed try like a rejected password: the delay of 1000 ms is doubled.
    QCOMPARE(client.nextBackoffMs(), 2000);
}

void TstIrcSecurity::pins_data()
{
    QTest::addColumn<QString>("which"); // whose fingerprint is pinned
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("server's, with colons")
        << QStringLiteral("server") << QStringLiteral("colons") << true;
    QTest::newRow("server's, hex run together, lower case")
        << QStringLiteral("server") << QStringLiteral("bare") << true;
    QTest::newRow("another certificate's")
        << QStringLiteral("client") << QStringLiteral("colons") << false;
    QTest::newRow("another's, hex run together")
        << QStringLiteral("client") << QStringLiteral("bare") << false;
}

// gridwick-irc --tls --tls-pin against a server whose certificate no CA vouches for.
void TstIrcSecurity::pins()
{
    QFETCH(QString, which);
    QFETCH(QString, form);
    QFETCH(bool, trusted);
    ScriptedIrcServer irc(serverTls());
    // The fingerprint comes with colons; the bare form drops them and the capitals, so AB:0C
    // becomes ab0c. Both must be accepted as the same pin.
    QString pin = which == QLatin1String("server") ? m_server.fingerprint : m_client.fingerprint;
    if (form == QLatin1String("bare"))
        pin = pin.remove(QLatin1Char(':')).toLower();
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    process.setProcessEnvironment(env);
    // No CA file is given, so in the trusted rows the pin is the only ground for accepting the
    // certificate.
    process.start(testsupport::binDir() + QStringLiteral("/gridwick-irc"),
                  {QStringLiteral("--server"), QStringLiteral("127.0.0.1:%1").arg(irc.port()),
                   QStringLiteral("--nick"), QStringLiteral("alice"), QStringLiteral("--tls"),
                   QStringLiteral("--tls-pin"), pin, QStringLiteral("--line-interval-ms"),
                   QStringLiteral("0")});
    QVERIFY(process.waitForStarted());
    QByteArray err;
    if (trusted) {
        QTRY_VERIFY_WITH_TIMEOUT(irc.has(QStringLiteral("USER")), kWait);
        irc.send(":irc.test CAP * LS :multi-prefix");
        QTRY_VERIFY_WITH_TIMEOUT(capEnded(irc), kWait);
        finishRegistration(irc);
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += process.readAllStandardError()).contains("registered as alice"), kWait);
        QVERIFY2(err.contains("trusted by its pin"), err.constData());
    } else {
        // Refused with the fingerprint the user may choose to pin, then tried again later.
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += process.readAllStandardError()).contains("reconnecting in"), kWait);
        QVERIFY2(err.contains("TLS certificate refused"), err.constData());
        QVERIFY2(err.contains("SHA-256 fingerprint " + m_server.fingerprint.toLatin1()),
                 err.constData());
        // The client did reach the TLS port, yet no try became a connection, so it had no session
        // in which to send IRC lines.
        QVERIFY(irc.handshakes() >= 1);
        QCOMPARE(irc.connections(), 0);
    }
    process.terminate();
    QVERIFY(process.waitForFinished(kWait));
}

void TstIrcSecurity::stsUpgradeFromPlain_data()
{
    QTest::addColumn<bool>("withPassword");
    QTest::newRow("no server password") << false;
    // The password must not cross in plain text before the server could send us to TLS.
    QTest::newRow("server password") << true;
}

// Two servers on one address: the client starts at the plain one, whose CAP LS answer names the
// port of the TLS one. The checks then cover what each server saw and when the policy file
// appears.
void TstIrcSecurity::stsUpgradeFromPlain()
{
    QFETCH(bool, withPassword);
    QTemporaryDir state;
    ScriptedIrcServer plain;
    ScriptedIrcServer tls(serverTls());
    IrcSettings s = settingsFor(plain.port());
    // TLS is off at the start, but the CA is needed once the client has moved to the TLS port.
    s.tlsCaFile = m_server.certificateFile;
    // The gridwick directory does not exist in the fresh temporary one, so storing a policy has to
    // create it.
    s.stsFile = state.filePath(QStringLiteral("gridwick/sts"));
    if (withPassword)
        s.password = QStringLiteral("server secret");
    // Ten minutes, far beyond kWait. With a password the client holds back the rest of its
    // registration, and only the server's answer, not the end of this wait, may set it going.
    s.capWaitMs = 600000;
    IrcClient client(s);
    QSignalSpy registered(&client, &IrcClient::registered);
    client.start();
    // With a password only CAP LS may go out before the answer; without one, NICK and USER follow
    // it at once.
    QTRY_VERIFY_WITH_TIMEOUT(
        plain.has(withPassword ? QStringLiteral("CAP") : QStringLiteral("USER")), kWait);
    // A PASS sent along with CAP LS would have arrived before this PONG, so its absence below is
    // no matter of timing.
    QVERIFY(roundTrip(plain, "before-the-answer"));
    plain.send(":irc.test CAP * LS :multi-prefix sts=port=" + QByteArray::number(tls.port()) +
               ",duration=300");
    // At once to TLS on the port named, registration from the start.
    QTRY_VERIFY_WITH_TIMEOUT(tls.has(QStringLiteral("USER")), kWait);
    QCOMPARE(tls.messages().first().command, QStringLiteral("CAP"));
    // The move to TLS is not a failure: the next delay is still the first one, 50 ms.
    QCOMPARE(client.nextBackoffMs(), s.firstBackoffMs);
    QCOMPARE(plain.connections(), 1);
    QCOMPARE(plain.count(QStringLiteral("CAP")), 1); // LS alone: nothing negotiated in plain text
    QVERIFY(!plain.has(QStringLiteral("PASS")));
    QCOMPARE(plain.has(QStringLiteral("NICK")), !withPassword);
    // Over TLS nothing waits: the password goes with the registration, before NICK.
    QCOMPARE(tls.has(QStringLiteral("PASS")), withPassword);
    if (withPassword) {
        QCOMPARE(tls.last(QStringLiteral("PASS")).param(0), QStringLiteral("server secret"));
        QVERIFY(tls.find(QStringLiteral("PASS")) < tls.find(QStringLiteral("NICK")));
    }
    // A duration heard in plain text is kept nowhere.
    QVERIFY(!QFile::exists(s.stsFile));

    // No port is named here, so the port of the stored policy has to come from the connection
    // itself.
    tls.send(":irc.test CAP * LS :sts=duration=300");
    QTRY_VERIFY_WITH_TIMEOUT(capEnded(tls), kWait);
    // Looked up without a further wait: the client must have written the policy before it sent CAP
    // END.
    const std::optional<sts::Policy> policy = storedPolicy(s.stsFile);
    QVERIFY(policy);
    QCOMPARE(policy->port, tls.port());
    // The duration is 300 seconds; asking for more than 200 leaves 100 for a slow run.
    QVERIFY(policy->expires > QDateTime::currentSecsSinceEpoch() + 200);
    finishRegistration(tls);
    QTRY_COMPARE_WITH_TIMEOUT(registered.size(), 1, kWait);
}

void TstIrcSecurity::stsPolicyObeyedNextRunAndRemoved()
{
    QTemporaryDir state;
    const QString file = state.filePath(QStringLiteral("gridwick/sts"));
    ScriptedIrcServer plain;
    ScriptedIrcServer tls(serverTls());
    {
        // The first run, in a block of its own: its client is gone before the second starts, so
        // only the file can carry the policy over. Registration is not finished, since the policy
        // is kept from the CAP LS answer alone.
        IrcSettings first = tlsSettingsFor(tls.port());
        first.stsFile = file;
        IrcClient client(first);
        client.start();
        QTRY_VERIFY_WITH_TIMEOUT(tls.has(QStringLiteral("USER")), kWait);
        tls.send(":irc.test CAP * LS :sts=duration=300,port=" + QByteArray::number(tls.port()));
        QTRY_VERIFY_WITH_TIMEOUT(capEnded(tls), kWait);
    }
    QVERIFY(storedPolicy(file));

    // The next run asks for plain text on another port: the policy wins.
    IrcSettings next = settingsFor(plain.port());
    next.tlsCaFile = m_server.certificateFile;
    next.stsFile = file;
    IrcClient client(next);
    client.start();
    // The first client already made one connection here and sent USER, so the count of two makes
    // sure the wait is for the second client.
    QTRY_VERIFY_WITH_TIMEOUT(tls.connections() == 2 && tls.has(QStringLiteral("USER")), kWait);
    QCOMPARE(plain.connections(), 0);

    // duration=0 ends it: the connection after this one follows the command line again.
    tls.send(":irc.test CAP * LS :sts=duration=0");
    QTRY_VERIFY_WITH_TIMEOUT(capEnded(tls), kWait);
    QVERIFY(!storedPolicy(file));
    // The file is still there, so the empty lookup comes from the policy being removed and not
    // from a missing file.
    QVERIFY(QFile::exists(file));
    tls.drop();
    QTRY_VERIFY_WITH_TIMEOUT(plain.has(QStringLiteral("USER")), kWait);
    // The new connection went to the plain port, without another try over TLS first.
    QCOMPARE(tls.connections(), 2);
}

void TstIrcSecurity::stsPolicyOverTls_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("insecure");
    QTest::addColumn<bool>("kept");
    // The port we are on is the policy's; a port= over TLS is no reason to move.
    QTest::newRow("port= ignored") << QByteArray("port=1,duration=100") << false << true;
    QTest::newRow("duration alone") << QByteArray("duration=100") << false << true;
    // Without the certificate checked, anyone on the way could have said it.
    QTest::newRow("--tls-insecure: not kept") << QByteArray("duration=100") << true << false;
    QTest::newRow("no duration: not kept") << QByteArray("port=6697") << false << false;
}

void TstIrcSecurity::stsPolicyOverTls()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, insecure);
    QFETCH(bool, kept);
    QTemporaryDir state;
    ScriptedIrcServer tls(serverTls());
    IrcSettings s = tlsSettingsFor(tls.port());
    s.tlsInsecure = insecure;
    s.stsFile = state.filePath(QStringLiteral("gridwick/sts"));
    IrcClient client(s);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(tls.has(QStringLiteral("USER")), kWait);
    tls.send(":irc.test CAP * LS :sts=" + value);
    QTRY_VERIFY_WITH_TIMEOUT(capEnded(tls), kWait);
    finishRegistration(tls);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
    // Gives a client that wanted to follow port=1 the time to do so: it has to answer on this
    // connection, and the count below must still be one.
    QVERIFY(roundTrip(tls, "after-sts"));
    QCOMPARE(tls.connections(), 1);
    const std::optional<sts::Policy> policy = storedPolicy(s.stsFile);
    QCOMPARE(policy.has_value(), kept);
    if (kept) {
        QCOMPARE(policy->port, tls.port());
        // The clock is read after the policy was stored, so the bound holds however slow the run
        // is: stored at 1000 it expires at 1100, and a check at 1003 allows up to 1103.
        QVERIFY(policy->expires <= QDateTime::currentSecsSinceEpoch() + 100);
    }
}

void TstIrcSecurity::stsTlsFailureNotRetriedInPlainText()
{
    QTemporaryDir state;
    ScriptedIrcServer plain;
    ScriptedIrcServer tls(serverTls());
    IrcSettings s = settingsFor(plain.port());
    s.stsFile = state.filePath(QStringLiteral("gridwick/sts"));
    QString error;
    // Puts the policy in place directly, as if an earlier run had heard it.
    QVERIFY(sts::Store(s.stsFile).record(QStringLiteral("127.0.0.1"), tls.port(), 300,
                                         QDateTime::currentSecsSinceEpoch(), &error));
    // No CA, no pin: the TLS server's certificate fails the checks every time.
    IrcClient client(s);
    client.start();
    // Three handshakes take in the first try and two retries, so the client has twice had the
    // chance to fall back to the plain port it was set to.
    QTRY_VERIFY_WITH_TIMEOUT(tls.handshakes() >= 3, kWait);
    QCOMPARE(tls.connections(), 0);
    QCOMPARE(plain.connections(), 0);
    // A failed certificate check must not cost the policy either, or a later try would go out in
    // plain text.
    QVERIFY(storedPolicy(s.stsFile));
}

// gridwick-irc finds the policy under XDG_STATE_HOME: it goes to the policy's TLS port though
// the command line says plain text elsewhere, and keeps to TLS when the certificate fails.
void TstIrcSecurity::stsPolicyFileOfTheProcess()
{
    QTemporaryDir state;
    ScriptedIrcServer plain;
    ScriptedIrcServer tls(serverTls());
    QString error;
    // The path under the temporary directory has to be the one the program derives from
    // XDG_STATE_HOME, set below to the same directory.
    QVERIFY(sts::Store(state.filePath(QStringLiteral("gridwick/sts")))
                .record(QStringLiteral("127.0.0.1"), tls.port(), 300,
                        QDateTime::currentSecsSinceEpoch(), &error));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    process.setProcessEnvironment(env);
    process.start(testsupport::binDir() + QStringLiteral("/gridwick-irc"),
                  {QStringLiteral("--server"), QStringLiteral("127.0.0.1:%1").arg(plain.port()),
                   QStringLiteral("--nick"), QStringLiteral("alice")});
    QVERIFY(process.waitForStarted());
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("reconnecting in"),
                             kWait);
    // The message must name the TLS server's port and the policy as the reason, though the command
    // line gave the plain port and no --tls.
    QVERIFY2(err.contains(QStringLiteral("connecting to 127.0.0.1:%1 (TLS, STS policy)")
                              .arg(tls.port())
                              .toLatin1()),
             err.constData());
    QVERIFY2(err.contains("TLS certificate refused"), err.constData());
    // The try after the failure is TLS again.
    QTRY_VERIFY_WITH_TIMEOUT(tls.handshakes() >= 2, kWait);
    QCOMPARE(plain.connections(), 0);
    process.terminate();
    QVERIFY(process.waitForFinished(kWait));
}

// The Q_OBJECT class is defined in this source file, so the moc output is included after it;
// without that the class has no meta-object and Qt Test cannot find its slots.
GRIDWICK_TEST_GUILESS_MAIN(TstIrcSecurity)
#include "tst_irc_security.moc"
