// A login that was asked for cannot be skipped: against the scripted server, every way a
// server may go on without it (a welcome before the success, a success out of turn, no CAP,
// no sasl) is a failed login: QUIT, a later try, nothing of the game's sent meanwhile. A bad
// SCRAM signature is aborted the standard way, AUTHENTICATE * first. In-process for each
// row, and as gridwick-irc and gridwick-bot processes for a few.

#include "companion/net/irc_client.h"
#include "support/scram_server.h"
#include "scripted_irc_server.h"
#include "support/test_certificates.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

constexpr int kWait = 10000;

bool waitForAuthenticate(const ScriptedIrcServer &server, qsizetype n)
{
    return QTest::qWaitFor([&] { return authenticateParams(server).size() >= n; }, kWait);
}

// The payload of the client's n-th AUTHENTICATE, decoded.
QByteArray authenticatePayload(const ScriptedIrcServer &server, qsizetype n)
{
    return QByteArray::fromBase64(authenticateParams(server).value(n - 1).toLatin1());
}

// Plays a server's part, step by step, for one row. Each step waits for what the client
// must have sent before the server goes on, so the order on the wire is the row's.
//   "LS caps"   after USER: CAP * LS :caps          "ACK"      after CAP REQ: CAP * ACK :sasl
//   "+"         after AUTHENTICATE MECH: "+"       "first"    after the SCRAM client-first:
//                                                              the server-first
//   "proof"     waits for the SCRAM client-final    "good" / "bad": the server-final, its
//   "answer"    waits for PLAIN's or EXTERNAL's     signature right or wrong
//               response                            "welcome"  001 and 376
//   anything else is sent as it stands
class ServerScript
{
public:
    ServerScript(ScriptedIrcServer &irc, const QByteArray &password)
        : m_irc(irc), m_scram(password, "0123456789abcdef")
    {
    }

    bool run(const QStringList &steps)
    {
        // Every row starts once the client has sent its registration.
        if (!wait([&] { return m_irc.has(u"USER"_s); }))
            return false;
        for (const QString &step : steps) {
            if (!play(step)) {
                qWarning("step %s: the client did not send what it should", qPrintable(step));
                return false;
            }
        }
        return true;
    }

private:
    bool wait(const std::function<bool()> &ready) { return QTest::qWaitFor(ready, kWait); }

    bool play(const QString &step)
    {
        ScriptedIrcServer &irc = m_irc;
        if (step.startsWith(u"LS"_s)) {
            if (!wait([&] { return irc.has(u"USER"_s); }))
                return false;
            irc.send(":irc.test CAP * LS :" + step.mid(3).toUtf8());
            return true;
        }
        if (step == u"ACK"_s) {
            if (!wait([&] { return irc.count(u"CAP"_s) >= 2; }))
                return false;
            irc.send(":irc.test CAP * ACK :sasl");
            return true;
        }
        if (step == u"+"_s) {
            if (!waitForAuthenticate(irc, 1))
                return false;
            irc.send("AUTHENTICATE +");
            return true;
        }
        if (step == u"first"_s) {
            if (!waitForAuthenticate(irc, 2))
                return false;
            sendChallenge(irc, m_scram.first(authenticatePayload(irc, 2)));
            return true;
        }
        if (step == u"proof"_s || step == u"answer"_s) {
            const qsizetype n = step == u"proof"_s ? 3 : 2;
            if (!waitForAuthenticate(irc, n))
                return false;
            if (step == u"proof"_s)
                m_proofOk = m_scram.check(authenticatePayload(irc, 3), &m_signature);
            return true;
        }
        if (step == u"good"_s || step == u"bad"_s) {
            QByteArray signature = m_signature;
            if (step == u"bad"_s)
                signature[0] = char(signature[0] ^ 1);
            sendChallenge(irc, "v=" + signature.toBase64());
            if (step == u"good"_s) // the client believes it: "+"
                return wait([&] { return authenticateParams(irc).value(3) == u"+"_s; });
            return true;
        }
        if (step == u"welcome"_s) {
            irc.send(":irc.test 001 alice :Welcome");
            irc.send(":irc.test 376 alice :End of MOTD");
            return true;
        }
        irc.send(step.toUtf8());
        return true;
    }

    ScriptedIrcServer &m_irc;
    ScramServer m_scram;
    QByteArray m_signature;
    bool m_proofOk = false;
};

bool capEnded(const ScriptedIrcServer &server)
{
    return server.has(u"CAP"_s) && server.last(u"CAP"_s).param(0) == u"END"_s;
}

IrcSettings settingsFor(quint16 port, SaslMechanism mechanism)
{
    IrcSettings s;
    s.host = u"127.0.0.1"_s;
    s.port = port;
    s.nick = u"alice"_s;
    s.burst = 1000;
    s.lineIntervalMs = 0;
    s.firstBackoffMs = 100; // the next try comes soon, and shows the back-off doubled
    s.maxBackoffMs = 60000;
    s.saslMechanism = mechanism;
    if (mechanism != SaslMechanism::External) {
        s.saslUser = u"alice"_s;
        s.saslPassword = u"pencil"_s;
    }
    return s;
}

const QString kHere = u"the server welcomed us before the login succeeded"_s;

} // namespace

class TstLoginRequired : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void loginCannotBeSkipped_data();
    void loginCannotBeSkipped();
    void badSignatureAborted_data();
    void badSignatureAborted();
    void processesHoldTheRule_data();
    void processesHoldTheRule();

private:
    QTemporaryDir m_dir;
    TestCertificate m_server;
    TestCertificate m_client;
};

void TstLoginRequired::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(makeTestCertificate(m_dir.path(), u"server"_s, u"localhost"_s, &m_server, &error),
             qPrintable(error));
    QVERIFY2(makeTestCertificate(m_dir.path(), u"client"_s, u"alice"_s, &m_client, &error),
             qPrintable(error));
}

void TstLoginRequired::loginCannotBeSkipped_data()
{
    QTest::addColumn<SaslMechanism>("mechanism");
    QTest::addColumn<QStringList>("server");
    QTest::addColumn<bool>("loggedIn");
    const auto scram = SaslMechanism::ScramSha256;
    const auto plain = SaslMechanism::Plain;
    const auto external = SaslMechanism::External;
    const QString ls = u"LS sasl=PLAIN,SCRAM-SHA-256,EXTERNAL"_s;
    const QString loggedIn = u":irc.test 900 alice alice!u@h alice :You are now logged in"_s;
    const QString success = u":irc.test 903 alice :SASL authentication successful"_s;

    // The ways that end logged in: the server proved itself (SCRAM) or said 903 to our answer.
    QTest::newRow("SCRAM, good signature, 903")
        << scram << QStringList{ls,        u"ACK"_s, u"+"_s,  u"first"_s,  u"proof"_s,
                                u"good"_s, loggedIn, success, u"welcome"_s}
        << true;
    QTest::newRow("PLAIN, 903") << plain
                                << QStringList{ls,       u"ACK"_s, u"+"_s,      u"answer"_s,
                                               loggedIn, success,  u"welcome"_s}
                                << true;
    QTest::newRow("EXTERNAL, 903")
        << external
        << QStringList{ls, u"ACK"_s, u"+"_s, u"answer"_s, loggedIn, success, u"welcome"_s} << true;

    // A welcome before the success is no login, whatever came before it.
    QTest::newRow("SCRAM, 900 and 001 after our first message")
        << scram << QStringList{ls, u"ACK"_s, u"+"_s, u"answer"_s, loggedIn, u"welcome"_s} << false;
    QTest::newRow("SCRAM, 001 after our proof, no signature")
        << scram << QStringList{ls, u"ACK"_s, u"+"_s, u"first"_s, u"proof"_s, u"welcome"_s}
        << false;
    QTest::newRow("SCRAM, good signature, 001 without 903")
        << scram << QStringList{ls,         u"ACK"_s,  u"+"_s,   u"first"_s,
                                u"proof"_s, u"good"_s, loggedIn, u"welcome"_s}
        << false;
    QTest::newRow("SCRAM, 903 before the signature")
        << scram << QStringList{ls, u"ACK"_s, u"+"_s, u"first"_s, u"proof"_s, success, u"welcome"_s}
        << false;
    QTest::newRow("SCRAM, 907 in place of 903")
        << scram
        << QStringList{ls,
                       u"ACK"_s,
                       u"+"_s,
                       u"first"_s,
                       u"proof"_s,
                       u"good"_s,
                       u":irc.test 907 alice :You have already authenticated"_s,
                       u"welcome"_s}
        << false;
    QTest::newRow("PLAIN, 001 after our answer, no 903")
        << plain << QStringList{ls, u"ACK"_s, u"+"_s, u"answer"_s, u"welcome"_s} << false;
    QTest::newRow("PLAIN, 900 and 001, no 903")
        << plain << QStringList{ls, u"ACK"_s, u"+"_s, u"answer"_s, loggedIn, u"welcome"_s} << false;
    QTest::newRow("PLAIN, 903 before our answer")
        << plain << QStringList{ls, u"ACK"_s, success, u"welcome"_s} << false;
    QTest::newRow("PLAIN, 001 before CAP REQ is answered")
        << plain << QStringList{ls, u"welcome"_s} << false;
    QTest::newRow("EXTERNAL, 001 after our answer, no 903")
        << external << QStringList{ls, u"ACK"_s, u"+"_s, u"answer"_s, u"welcome"_s} << false;

    // No CAP, or no sasl: no SASL here, the same failure.
    for (const auto &[name, mechanism] :
         {std::pair{"SCRAM", scram}, std::pair{"PLAIN", plain}, std::pair{"EXTERNAL", external}}) {
        QTest::addRow("%s, CAP LS answered with 421", name)
            << mechanism << QStringList{u":irc.test 421 * CAP :Unknown command"_s, u"welcome"_s}
            << false;
        QTest::addRow("%s, CAP LS answered with 451", name)
            << mechanism << QStringList{u":irc.test 451 * :You have not registered"_s, u"welcome"_s}
            << false;
        QTest::addRow("%s, CAP ignored, 001 at once", name)
            << mechanism << QStringList{u"welcome"_s} << false;
        QTest::addRow("%s, CAP without sasl", name)
            << mechanism << QStringList{u"LS multi-prefix"_s, u"welcome"_s} << false;
    }
}

void TstLoginRequired::loginCannotBeSkipped()
{
    QFETCH(SaslMechanism, mechanism);
    QFETCH(QStringList, server);
    QFETCH(bool, loggedIn);
    const bool tls = mechanism == SaslMechanism::External;
    const auto server_ = tls ? std::make_unique<ScriptedIrcServer>(ScriptedIrcServer::Tls{
                                   m_server.certificateFile, m_server.keyFile})
                             : std::make_unique<ScriptedIrcServer>();
    ScriptedIrcServer &irc = *server_;
    IrcSettings s = settingsFor(irc.port(), mechanism);
    if (tls) {
        s.tls = true;
        s.tlsCaFile = m_server.certificateFile;
        s.tlsCertificate = QSslCertificate::fromPath(m_client.certificateFile).value(0);
        QFile key(m_client.keyFile);
        QVERIFY(key.open(QIODevice::ReadOnly));
        s.tlsKey = QSslKey(key.readAll(), QSsl::Ec);
    }
    IrcClient client(s);
    QSignalSpy registered(&client, &IrcClient::registered);
    // A message the game handed over before the connection: it may go only once logged in.
    client.send(outbound::Unit{
        u"bob"_s,
        u"MESSAGE"_s,
        {{"PRIVMSG bob :\x01GRK MESSAGE\x01\r\n", "PRIVMSG bob :\x01GRD hi\x01\r\n"}}});
    client.start();
    QVERIFY(ServerScript(irc, "pencil").run(server));

    if (loggedIn) {
        QTRY_COMPARE_WITH_TIMEOUT(registered.size(), 1, kWait);
        QVERIFY(client.isRegistered());
        QVERIFY(capEnded(irc));
        QTRY_VERIFY_WITH_TIMEOUT(irc.has(u"PRIVMSG"_s), kWait);
        QVERIFY(!irc.has(u"QUIT"_s));
        return;
    }
    // QUIT, no registration, nothing of the game's, and the next try after the back-off.
    QTRY_VERIFY_WITH_TIMEOUT(irc.has(u"QUIT"_s), kWait);
    QVERIFY2(irc.last(u"QUIT"_s).param(0).contains(u"SASL authentication failed"_s),
             qPrintable(irc.last(u"QUIT"_s).param(0)));
    QVERIFY(!client.isRegistered());
    QCOMPARE(registered.size(), 0);
    QVERIFY(!irc.has(u"PRIVMSG"_s));
    QCOMPARE(client.nextBackoffMs(), 200);
    QTRY_COMPARE_WITH_TIMEOUT(irc.connections(), 2, kWait);
}

// A signature that does not verify: AUTHENTICATE * first, then QUIT once the server has
// answered it (904, 906) or has had 5 s, whatever else it says meanwhile.
void TstLoginRequired::badSignatureAborted_data()
{
    QTest::addColumn<QString>("answer"); // to the abort; empty: none
    QTest::addColumn<int>("abortWaitMs");
    QTest::newRow("904") << u":irc.test 904 alice :SASL authentication failed"_s << 600000;
    QTest::newRow("906") << u":irc.test 906 alice :SASL authentication aborted"_s << 600000;
    QTest::newRow("001 instead") << u":irc.test 001 alice :Welcome"_s << 600000;
    QTest::newRow("903 instead") << u":irc.test 903 alice :SASL authentication successful"_s
                                 << 600000;
    QTest::newRow("no answer") << QString() << 300;
}

void TstLoginRequired::badSignatureAborted()
{
    QFETCH(QString, answer);
    QFETCH(int, abortWaitMs);
    ScriptedIrcServer irc;
    IrcSettings s = settingsFor(irc.port(), SaslMechanism::ScramSha256);
    s.saslAbortWaitMs = abortWaitMs;
    IrcClient client(s);
    QSignalSpy registered(&client, &IrcClient::registered);
    client.start();
    QVERIFY(
        ServerScript(irc, "pencil")
            .run({u"LS sasl=SCRAM-SHA-256"_s, u"ACK"_s, u"+"_s, u"first"_s, u"proof"_s, u"bad"_s}));
    QTRY_COMPARE_WITH_TIMEOUT(authenticateParams(irc).value(3), u"*"_s, kWait);
    QVERIFY(!irc.has(u"QUIT"_s));
    QElapsedTimer sinceAbort;
    sinceAbort.start();
    if (!answer.isEmpty())
        irc.send(answer.toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(irc.has(u"QUIT"_s), kWait);
    if (answer.isEmpty())
        QVERIFY2(sinceAbort.elapsed() >= abortWaitMs - 50, "QUIT before the wait was over");
    QCOMPARE(authenticateParams(irc).size(), 4); // nothing after the abort
    QVERIFY(!capEnded(irc));
    QVERIFY(!client.isRegistered());
    QCOMPARE(registered.size(), 0);
    QCOMPARE(client.nextBackoffMs(), 200);
    QCOMPARE(IrcSettings().saslAbortWaitMs, 5000);
}

// The programs themselves, gridwick-irc and gridwick-bot: the same rule, said on stderr.
void TstLoginRequired::processesHoldTheRule_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("server");
    QTest::addColumn<QByteArray>("why");
    for (const QString &program : {u"gridwick-irc"_s, u"gridwick-bot"_s}) {
        const QByteArray p = program.toUtf8();
        QTest::addRow("%s, SCRAM, 001 after the proof", p.constData())
            << program << QStringList{u"LS sasl=SCRAM-SHA-256"_s,
                                      u"ACK"_s,
                                      u"+"_s,
                                      u"first"_s,
                                      u"proof"_s,
                                      u"welcome"_s}
            << kHere.toUtf8();
        QTest::addRow("%s, SCRAM, no CAP", p.constData())
            << program << QStringList{u":irc.test 421 * CAP :Unknown command"_s, u"welcome"_s}
            << QByteArray("no SASL here");
        QTest::addRow("%s, SCRAM, bad signature", p.constData())
            << program
            << QStringList{u"LS sasl=SCRAM-SHA-256"_s,
                           u"ACK"_s,
                           u"+"_s,
                           u"first"_s,
                           u"proof"_s,
                           u"bad"_s,
                           u":irc.test 904 alice :SASL authentication failed"_s}
            << QByteArray("signature");
    }
}

void TstLoginRequired::processesHoldTheRule()
{
    QFETCH(QString, program);
    QFETCH(QStringList, server);
    QFETCH(QByteArray, why);
    ScriptedIrcServer irc;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"GRIDWICK_IRC_SASL_PASSWORD"_s, u"pencil"_s);
    env.insert(u"XDG_STATE_HOME"_s, m_dir.filePath(u"state"_s));
    process.setProcessEnvironment(env);
    process.start(testsupport::binDir() + QLatin1Char('/') + program,
                  {u"--server"_s, u"127.0.0.1:%1"_s.arg(irc.port()), u"--nick"_s, u"alice"_s,
                   u"--sasl-user"_s, u"alice"_s, u"--sasl-mechanism"_s, u"SCRAM-SHA-256"_s});
    QVERIFY(process.waitForStarted());
    QVERIFY(ServerScript(irc, "pencil").run(server));
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("reconnecting in"),
                             kWait);
    QVERIFY2(err.contains("SASL authentication failed: "), err.constData());
    QVERIFY2(err.contains(why), err.constData());
    QVERIFY2(!err.contains("registered as"), err.constData());
    // The QUIT went before the stderr line, but the two reach us by different ways.
    QTRY_VERIFY_WITH_TIMEOUT(irc.has(u"QUIT"_s), kWait);
    process.terminate();
    QVERIFY(process.waitForFinished(kWait));
}

GRIDWICK_TEST_GUILESS_MAIN(TstLoginRequired)
#include "tst_login_required.moc"
