// IrcClient against a server the test scripts line by line: registration, CAP and SASL,
// PING, nick in use and regained, ERROR and the reconnect back-off, queued units, CTCP, our
// own nick as the server names it, and floods that must neither grow what we keep nor hold
// the game's lines back. And the gridwick-irc process: secrets masked in --verbose, a clean
// QUIT on SIGINT, the server's text on stderr with its control characters spelt out.

#include "companion/net/irc_client.h"
#include "scripted_irc_server.h"
#include "support/test_main.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QtTest>

#include <algorithm>
#include <csignal>

namespace {

constexpr int kWait = 10000;

IrcSettings settingsFor(quint16 port)
{
    IrcSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.nick = QStringLiteral("alice");
    s.burst = 1000;
    s.lineIntervalMs = 0;
    s.firstBackoffMs = 50;
    s.maxBackoffMs = 150;
    return s;
}

QStringList params(const irc::Message &m)
{
    return m.params;
}

outbound::Unit pairUnit(const QString &target, const QString &key, const QString &data)
{
    outbound::Pairer pairer;
    pairer.add(gamecmd::Ctcp{target, QStringLiteral("GRK"), key});
    return *pairer.add(gamecmd::Ctcp{target, QStringLiteral("GRD"), data}).unit;
}

// Sends a PING and waits for its PONG: every line sent before it has been handled, and
// everything the client wrote while handling them has arrived.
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

// Answers CAP LS with caps and, when the client ends CAP, welcomes it as nick.
void finishRegistration(ScriptedIrcServer &server, const QByteArray &nick = "alice")
{
    server.send(":irc.test 001 " + nick + " :Welcome");
    server.send(":irc.test 376 " + nick + " :End of MOTD");
}

} // namespace

class TstIrcClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void registrationLines_data();
    void registrationLines();
    void pingAnsweredBeforeRegistration();
    void saslPlain_data();
    void saslPlain();
    void saslFailureDisconnects_data();
    void saslFailureDisconnects();
    void nickInUseThenWonBackByMonitor();
    void alternateNicksFitNickLen();
    void watchedNickByMonitor();
    void watchedNickByIson();
    void isonAnswerForAnEarlierDoorIsNoNews();
    void watchByIsonWhenTheMonitorListIsFull();
    void watchSurvivesOurReconnect_data();
    void watchSurvivesOurReconnect();
    void watchAndRegainShareTheMonitorList();
    void errorReconnectsWithBackoff();
    void unitsWaitForRegistrationAndSurviveDisconnects();
    void aUnitIsWrittenWithinSend();
    void ctcpRequestsToUsOnly();
    void quitSendsQuit();
    void serverFloodKeepsNothingAndTheGameFirst_data();
    void serverFloodKeepsNothingAndTheGameFirst();
    void pongGoesAheadOfQueuedUnits();
    void processMasksSecretsAndQuitsOnSigint();
    void serverTextShownWithControlsSpelt_data();
    void serverTextShownWithControlsSpelt();
    void ownNickTakenOnlyWhenValid_data();
    void ownNickTakenOnlyWhenValid();
};

void TstIrcClient::registrationLines_data()
{
    // The server's answer to CAP LS 302 (empty: none at all), the lines before it and those
    // it brings. A server password waits for the answer: STS may yet send us to TLS.
    QTest::addColumn<bool>("withPassword");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    const QString capLs = QStringLiteral("CAP LS 302");
    const QStringList nickUser = {QStringLiteral("NICK alice"),
                                  QStringLiteral("USER gridwick 0 * IRC Gridwick")};
    const QStringList passNickUser = QStringList{QStringLiteral("PASS pass word")} + nickUser;
    const QByteArray capList = ":irc.test CAP * LS :multi-prefix away-notify";
    QTest::newRow("plain") << false << capList << QStringList{capLs} + nickUser
                           << QStringList{QStringLiteral("CAP END")};
    QTest::newRow("server password") << true << capList << QStringList{capLs}
                                     << passNickUser + QStringList{QStringLiteral("CAP END")};
    // A server without CAP says so, or says nothing: it offers no STS either.
    QTest::newRow("server password, 421 for CAP")
        << true << QByteArray(":irc.test 421 * CAP :Unknown command") << QStringList{capLs}
        << passNickUser;
    QTest::newRow("server password, 451 for CAP")
        << true << QByteArray(":irc.test 451 * :You have not registered") << QStringList{capLs}
        << passNickUser;
    QTest::newRow("server password, no answer")
        << true << QByteArray() << QStringList{capLs} << passNickUser;
}

void TstIrcClient::registrationLines()
{
    QFETCH(bool, withPassword);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    ScriptedIrcServer server;
    IrcSettings s = settingsFor(server.port());
    if (withPassword)
        s.password = QStringLiteral("pass word");
    // Silence is waited out; an answer must come well before the wait ends.
    s.capWaitMs = answer.isEmpty() ? 300 : 600000;
    IrcClient client(s);
    QSignalSpy registered(&client, &IrcClient::registered);
    auto sent = [&server] {
        QStringList got;
        for (const irc::Message &m : server.messages()) {
            if (m.command != QLatin1String("PONG"))
                got << (QStringList{m.command} + m.params).join(QLatin1Char(' '));
        }
        return got;
    };
    client.start();
    if (!answer.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(sent().size(), before.size(), kWait);
        // Nothing more follows before the answer: the PONG comes after all the client sent.
        QVERIFY(roundTrip(server, "before-the-answer"));
        QCOMPARE(sent(), before);
        server.send(answer);
    }
    QTRY_COMPARE_WITH_TIMEOUT(sent().size(), before.size() + after.size(), kWait);
    QVERIFY(roundTrip(server, "after-the-answer"));
    QCOMPARE(sent(), before + after);
    QVERIFY(!client.isRegistered());
    finishRegistration(server);
    QTRY_COMPARE_WITH_TIMEOUT(registered.size(), 1, kWait);
    QCOMPARE(registered.first().first().toString(), QStringLiteral("alice"));
    QVERIFY(client.isRegistered());
}

void TstIrcClient::pingAnsweredBeforeRegistration()
{
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    server.send("PING :a token with blanks");
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("PONG")), kWait);
    QCOMPARE(params(server.last(QStringLiteral("PONG"))),
             QStringList{QStringLiteral("a token with blanks")});
    finishRegistration(server);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
    server.send("PING irc.test");
    QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("PONG")), 2, kWait);
    QCOMPARE(params(server.last(QStringLiteral("PONG"))), QStringList{QStringLiteral("irc.test")});
}

void TstIrcClient::saslPlain_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("caps");
    QTest::newRow("sasl listing PLAIN") << QStringLiteral("alice") << QStringLiteral("s3cret pw")
                                        << QByteArray("sasl=EXTERNAL,PLAIN");
    QTest::newRow("sasl without a list")
        << QStringLiteral("alice") << QStringLiteral("pw") << QByteArray("sasl");
    // 300 bytes encode to exactly 400: the payload ends with an empty "+" chunk.
    QTest::newRow("payload of exactly 400 bytes")
        << QStringLiteral("u") << QString(296, QLatin1Char('p')) << QByteArray("sasl");
    QTest::newRow("payload over 400 bytes")
        << QStringLiteral("alice") << QString(500, QLatin1Char('q')) << QByteArray("sasl");
}

void TstIrcClient::saslPlain()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QByteArray, caps);
    ScriptedIrcServer server;
    IrcSettings s = settingsFor(server.port());
    s.saslUser = user;
    s.saslPassword = password;
    IrcClient client(s);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    // A 302 list in many lines: nothing is requested before the last, and of all it offers
    // only what we use is kept.
    QByteArray list;
    for (int i = 0; i < 5000; ++i)
        list += ":irc.test CAP * LS * :multi-prefix x-" + QByteArray::number(i) + "\r\n";
    list.chop(2);
    server.send(list);
    server.send(":irc.test CAP * LS :" + caps + " server-time");
    QTRY_VERIFY_WITH_TIMEOUT(server.count(QStringLiteral("CAP")) == 2, kWait);
    QVERIFY2(client.keptFromServer() <= 1, QByteArray::number(client.keptFromServer()));
    QCOMPARE(params(server.last(QStringLiteral("CAP"))),
             (QStringList{QStringLiteral("REQ"), QStringLiteral("sasl")}));
    server.send(":irc.test CAP * ACK :sasl");
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("AUTHENTICATE")), kWait);
    QCOMPARE(params(server.last(QStringLiteral("AUTHENTICATE"))),
             QStringList{QStringLiteral("PLAIN")});
    server.send("AUTHENTICATE +");
    // Said again, each step is still taken once: one mechanism, one payload.
    server.send(":irc.test CAP * ACK :sasl");
    server.send("AUTHENTICATE +");
    const QByteArray expected =
        (user.toUtf8() + '\0' + user.toUtf8() + '\0' + password.toUtf8()).toBase64();
    const int chunks = int(expected.size() / 400) + 1;
    QVERIFY(roundTrip(server, "sasl-sent"));
    QCOMPARE(server.count(QStringLiteral("AUTHENTICATE")), 1 + chunks);
    QByteArray payload;
    const QList<irc::Message> all = server.messages();
    for (qsizetype i = server.find(QStringLiteral("AUTHENTICATE")) + 1; i < all.size(); ++i) {
        if (all[i].command != QLatin1String("AUTHENTICATE"))
            continue;
        const QByteArray chunk = all[i].param(0).toLatin1();
        QVERIFY(chunk.size() <= 400);
        if (chunk != "+")
            payload += chunk;
    }
    QCOMPARE(payload, expected);
    // Nothing ends CAP before the server says how it went.
    QCOMPARE(server.last(QStringLiteral("CAP")).param(0), QStringLiteral("REQ"));
    server.send(":irc.test 900 alice alice!u@h alice :You are now logged in as alice");
    server.send(":irc.test 903 alice :SASL authentication successful");
    QTRY_COMPARE_WITH_TIMEOUT(server.last(QStringLiteral("CAP")).param(0), QStringLiteral("END"),
                              kWait);
    finishRegistration(server);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
}

void TstIrcClient::saslFailureDisconnects_data()
{
    QTest::addColumn<QByteArray>("caps");
    QTest::addColumn<QByteArray>("answer"); // after CAP REQ, or nothing when none comes
    QTest::newRow("904 wrong password") << QByteArray("sasl") << QByteArray("904");
    QTest::newRow("905 too long") << QByteArray("sasl") << QByteArray("905");
    QTest::newRow("capability refused") << QByteArray("sasl") << QByteArray("NAK");
    QTest::newRow("no SASL offered") << QByteArray("multi-prefix") << QByteArray();
    QTest::newRow("no PLAIN offered") << QByteArray("sasl=EXTERNAL") << QByteArray();
}

void TstIrcClient::saslFailureDisconnects()
{
    QFETCH(QByteArray, caps);
    QFETCH(QByteArray, answer);
    ScriptedIrcServer server;
    IrcSettings s = settingsFor(server.port());
    s.saslUser = QStringLiteral("alice");
    s.saslPassword = QStringLiteral("wrong");
    s.firstBackoffMs = 1000;
    s.maxBackoffMs = 60000;
    IrcClient client(s);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    server.send(":irc.test CAP * LS :" + caps);
    if (!answer.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("CAP")), 2, kWait);
        if (answer == "NAK") {
            server.send(":irc.test CAP * NAK :sasl");
        } else {
            server.send(":irc.test CAP * ACK :sasl");
            QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("AUTHENTICATE")), kWait);
            server.send("AUTHENTICATE +");
            QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("AUTHENTICATE")), 2, kWait);
            server.send(":irc.test " + answer + " alice :SASL authentication failed");
        }
    }
    // Asked to log in, it does not go on without: QUIT, and a later try.
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("QUIT")), kWait);
    QVERIFY(!server.messages().contains(
        irc::Message{{}, {}, QStringLiteral("CAP"), {QStringLiteral("END")}}));
    QVERIFY(!client.isRegistered());
    QCOMPARE(client.nextBackoffMs(), 2000); // the try after next: one is scheduled
}

void TstIrcClient::nickInUseThenWonBackByMonitor()
{
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    QSignalSpy registered(&client, &IrcClient::registered);
    QSignalSpy changed(&client, &IrcClient::nickChanged);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    server.send(":irc.test 433 * alice :Nickname is already in use");
    QTRY_COMPARE_WITH_TIMEOUT(server.last(QStringLiteral("NICK")).param(0),
                              QStringLiteral("alice_"), kWait);
    server.send(":irc.test 433 * alice_ :Nickname is already in use");
    QTRY_COMPARE_WITH_TIMEOUT(server.last(QStringLiteral("NICK")).param(0),
                              QStringLiteral("alice__"), kWait);
    server.send(":irc.test 001 alice__ :Welcome");
    server.send(":irc.test 005 alice__ NICKLEN=30 MONITOR=100 :are supported");
    server.send(":irc.test 376 alice__ :End of MOTD");
    QTRY_COMPARE_WITH_TIMEOUT(registered.size(), 1, kWait);
    QCOMPARE(registered.first().first().toString(), QStringLiteral("alice__"));
    QCOMPARE(client.nick(), QStringLiteral("alice__"));
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("MONITOR")), kWait);
    QCOMPARE(params(server.last(QStringLiteral("MONITOR"))),
             (QStringList{QStringLiteral("+"), QStringLiteral("alice")}));
    const int nicksBefore = server.count(QStringLiteral("NICK"));
    server.send(":irc.test 730 alice__ :alice!x@y");
    server.send(":irc.test 731 alice__ :alice");
    QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("NICK")), nicksBefore + 1, kWait);
    QCOMPARE(server.last(QStringLiteral("NICK")).param(0), QStringLiteral("alice"));
    server.send(":alice__!u@h NICK :alice");
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, kWait);
    QCOMPARE(changed.first().first().toString(), QStringLiteral("alice"));
    QTRY_COMPARE_WITH_TIMEOUT(params(server.last(QStringLiteral("MONITOR"))),
                              (QStringList{QStringLiteral("-"), QStringLiteral("alice")}), kWait);
    // Another's nick change is not ours.
    server.send(":bob!u@h NICK :robert");
    QVERIFY(roundTrip(server, "after-robert"));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(client.nick(), QStringLiteral("alice"));
}

namespace {

// Registers as alice, with MONITOR offered or not.
void welcome(ScriptedIrcServer &server, bool monitor)
{
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    server.send(":irc.test 001 alice :Welcome");
    server.send(monitor ? ":irc.test 005 alice NICKLEN=30 MONITOR=100 :are supported"
                        : ":irc.test 005 alice NICKLEN=30 :are supported");
    server.send(":irc.test 376 alice :End of MOTD");
}

bool sawLine(ScriptedIrcServer &server, const QString &command, const QStringList &params)
{
    return QTest::qWaitFor(
        [&] {
            const QList<irc::Message> all = server.messages();
            return std::any_of(all.begin(), all.end(), [&](const irc::Message &m) {
                return m.command == command && m.params == params;
            });
        },
        kWait);
}

// Someone holds alice: we register as alice_ on a server with this MONITOR token, and the
// list is asked for both our own nick (to win it back) and the watched bob.
void registerAsAlternate(ScriptedIrcServer &server, const QByteArray &monitor)
{
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    server.send(":irc.test 433 * alice :Nickname is already in use");
    QTRY_COMPARE_WITH_TIMEOUT(server.last(QStringLiteral("NICK")).param(0),
                              QStringLiteral("alice_"), kWait);
    server.send(":irc.test 001 alice_ :Welcome");
    server.send(":irc.test 005 alice_ " + monitor + " :are supported");
    server.send(":irc.test 376 alice_ :End of MOTD");
    QVERIFY(
        sawLine(server, QStringLiteral("MONITOR"), {QStringLiteral("+"), QStringLiteral("alice")}));
    QVERIFY(
        sawLine(server, QStringLiteral("MONITOR"), {QStringLiteral("+"), QStringLiteral("bob")}));
}

} // namespace

void TstIrcClient::watchedNickByMonitor()
{
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    QSignalSpy left(&client, &IrcClient::watchedNickLeft);
    client.watchNick(QStringLiteral("bob"));
    client.start();
    welcome(server, true);
    QVERIFY(
        sawLine(server, QStringLiteral("MONITOR"), {QStringLiteral("+"), QStringLiteral("bob")}));
    server.send(":irc.test 730 alice :bob!u@h");
    server.send(":irc.test 731 alice :carol,bob");
    QTRY_COMPARE_WITH_TIMEOUT(left.size(), 1, kWait);
    QCOMPARE(left.first().first().toString(), QStringLiteral("bob"));
    // Once a departure; back and gone again is another.
    server.send(":irc.test 731 alice :bob");
    QVERIFY(roundTrip(server, "still-gone"));
    QCOMPARE(left.size(), 1);
    server.send(":irc.test 730 alice :bob!u@h");
    server.send(":irc.test 731 alice :bob");
    QTRY_COMPARE_WITH_TIMEOUT(left.size(), 2, kWait);

    // A new door replaces the watch; the old nick's news is none.
    client.watchNick(QStringLiteral("carol"));
    QVERIFY(
        sawLine(server, QStringLiteral("MONITOR"), {QStringLiteral("-"), QStringLiteral("bob")}));
    QVERIFY(
        sawLine(server, QStringLiteral("MONITOR"), {QStringLiteral("+"), QStringLiteral("carol")}));
    server.send(":irc.test 730 alice :bob!u@h");
    server.send(":irc.test 731 alice :bob");
    server.send(":irc.test 731 alice :carol"); // not seen yet: no departure
    QVERIFY(roundTrip(server, "carol-not-seen"));
    QCOMPARE(left.size(), 2);
    server.send(":irc.test 730 alice :carol!u@h");
    server.send(":irc.test 731 alice :carol");
    QTRY_COMPARE_WITH_TIMEOUT(left.size(), 3, kWait);
    QCOMPARE(left.last().first().toString(), QStringLiteral("carol"));
    // "open" or "closed" at the door: no watch.
    client.watchNick(QString());
    QVERIFY(
        sawLine(server, QStringLiteral("MONITOR"), {QStringLiteral("-"), QStringLiteral("carol")}));
    server.send(":irc.test 730 alice :carol!u@h");
    server.send(":irc.test 731 alice :carol");
    QVERIFY(roundTrip(server, "unwatched"));
    QCOMPARE(left.size(), 3);
    QCOMPARE(server.count(QStringLiteral("ISON")), 0);
}

void TstIrcClient::watchedNickByIson()
{
    ScriptedIrcServer server;
    IrcSettings settings = settingsFor(server.port());
    settings.watchIntervalMs = 200;
    IrcClient client(settings);
    QSignalSpy left(&client, &IrcClient::watchedNickLeft);
    client.start();
    welcome(server, false);
    QVERIFY(roundTrip(server, "registered"));
    client.watchNick(QStringLiteral("bob"));
    // Each answer waits for its question; the questions repeat.
    const QList<QByteArray> answers{":irc.test 303 alice :bob", ":irc.test 303 alice :BOB",
                                    ":irc.test 303 alice :",    ":irc.test 303 alice :carol",
                                    ":irc.test 303 alice :bob", ":irc.test 303 alice :"};
    const QList<int> leftAfter{0, 0, 1, 1, 1, 2};
    for (int i = 0; i < answers.size(); ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(server.count(QStringLiteral("ISON")) > i, kWait);
        QCOMPARE(params(server.last(QStringLiteral("ISON"))), QStringList{QStringLiteral("bob")});
        server.send(answers[i]);
        QVERIFY(roundTrip(server, "answer-" + QByteArray::number(i)));
        QCOMPARE(left.size(), leftAfter[i]);
    }
    QCOMPARE(server.count(QStringLiteral("MONITOR")), 0);
}

void TstIrcClient::isonAnswerForAnEarlierDoorIsNoNews()
{
    ScriptedIrcServer server;
    IrcSettings settings = settingsFor(server.port());
    settings.watchIntervalMs = 200;
    IrcClient client(settings);
    QSignalSpy left(&client, &IrcClient::watchedNickLeft);
    client.start();
    welcome(server, false);
    QVERIFY(roundTrip(server, "registered"));
    client.watchNick(QStringLiteral("bob"));
    QVERIFY(sawLine(server, QStringLiteral("ISON"), {QStringLiteral("bob")}));
    client.watchNick(QStringLiteral("carol"));
    QVERIFY(sawLine(server, QStringLiteral("ISON"), {QStringLiteral("carol")}));
    // bob's answer, then carol's first: neither is a departure of carol.
    server.send(":irc.test 303 alice :bob");
    server.send(":irc.test 303 alice :");
    QVERIFY(roundTrip(server, "answered"));
    QCOMPARE(left.size(), 0);
    // From here every answer is carol's: seen, then gone.
    int asked = server.count(QStringLiteral("ISON"));
    for (const QByteArray &answer :
         {QByteArray(":irc.test 303 alice :carol"), QByteArray(":irc.test 303 alice :")}) {
        QTRY_VERIFY_WITH_TIMEOUT(server.count(QStringLiteral("ISON")) > asked, kWait);
        asked = server.count(QStringLiteral("ISON"));
        server.send(answer);
    }
    QTRY_COMPARE_WITH_TIMEOUT(left.size(), 1, kWait);
    QCOMPARE(left.first().first().toString(), QStringLiteral("carol"));
}

// A server whose MONITOR list has no room (734) would never tell us of the watched nick:
// ISON asks instead, and keeps asking; a regain that lost its place keeps its timer.
void TstIrcClient::watchByIsonWhenTheMonitorListIsFull()
{
    ScriptedIrcServer server;
    IrcSettings settings = settingsFor(server.port());
    settings.watchIntervalMs = 200;
    settings.nickRetryMs = 200;
    IrcClient client(settings);
    QSignalSpy left(&client, &IrcClient::watchedNickLeft);
    client.watchNick(QStringLiteral("bob"));
    client.start();
    registerAsAlternate(server, "MONITOR=1");
    // A full list for a nick we no longer ask about, or never did, changes nothing.
    server.send(":irc.test 734 alice_ 1 carol :Monitor list is full.");
    QVERIFY(roundTrip(server, "carol-refused"));
    QCOMPARE(server.count(QStringLiteral("ISON")), 0);
    server.send(":irc.test 734 alice_ 1 bob :Monitor list is full.");
    QVERIFY(sawLine(server, QStringLiteral("ISON"), {QStringLiteral("bob")}));
    server.send(":irc.test 303 alice_ :bob");
    // Asked again by the timer, and bob is gone.
    QTRY_VERIFY_WITH_TIMEOUT(server.count(QStringLiteral("ISON")) >= 2, kWait);
    server.send(":irc.test 303 alice_ :");
    QTRY_COMPARE_WITH_TIMEOUT(left.size(), 1, kWait);
    QCOMPARE(left.first().first().toString(), QStringLiteral("bob"));

    // A new door on this connection goes by ISON at once: bob was never on the list.
    const int monitors = server.count(QStringLiteral("MONITOR"));
    client.watchNick(QStringLiteral("carol"));
    QVERIFY(sawLine(server, QStringLiteral("ISON"), {QStringLiteral("carol")}));
    QVERIFY(roundTrip(server, "carol-asked"));
    QCOMPARE(server.count(QStringLiteral("MONITOR")), monitors);

    // Our own nick's place was refused as well: the regain timer wins it back, and nothing
    // is taken off a list it never was on.
    const int nicks = server.count(QStringLiteral("NICK"));
    server.send(":irc.test 734 alice_ 1 alice :Monitor list is full.");
    QTRY_VERIFY_WITH_TIMEOUT(server.count(QStringLiteral("NICK")) > nicks, kWait);
    QCOMPARE(server.last(QStringLiteral("NICK")).param(0), QStringLiteral("alice"));
    server.send(":alice_!u@h NICK :alice");
    QTRY_COMPARE_WITH_TIMEOUT(client.nick(), QStringLiteral("alice"), kWait);
    QVERIFY(roundTrip(server, "regained"));
    QCOMPARE(server.count(QStringLiteral("MONITOR")), monitors);
}

void TstIrcClient::watchSurvivesOurReconnect_data()
{
    QTest::addColumn<bool>("monitor");
    QTest::addColumn<QByteArray>("online");
    QTest::addColumn<QByteArray>("offline");
    QTest::newRow("MONITOR") << true << QByteArray(":irc.test 730 alice :bob!u@h")
                             << QByteArray(":irc.test 731 alice :bob");
    QTest::newRow("ISON") << false << QByteArray(":irc.test 303 alice :bob")
                          << QByteArray(":irc.test 303 alice :");
}

void TstIrcClient::watchSurvivesOurReconnect()
{
    QFETCH(bool, monitor);
    QFETCH(QByteArray, online);
    QFETCH(QByteArray, offline);
    ScriptedIrcServer server;
    IrcSettings settings = settingsFor(server.port());
    settings.watchIntervalMs = 200;
    IrcClient client(settings);
    QSignalSpy left(&client, &IrcClient::watchedNickLeft);
    QSignalSpy registered(&client, &IrcClient::registered);
    client.watchNick(QStringLiteral("bob"));
    client.start();
    const QString command = monitor ? QStringLiteral("MONITOR") : QStringLiteral("ISON");
    const QStringList asked = monitor ? QStringList{QStringLiteral("+"), QStringLiteral("bob")}
                                      : QStringList{QStringLiteral("bob")};
    welcome(server, monitor);
    QVERIFY(sawLine(server, command, asked));
    server.send(online);
    QVERIFY(roundTrip(server, "online"));
    // We lose the server and come back; bob is still there: nothing to deliver.
    server.drop();
    QTRY_COMPARE_WITH_TIMEOUT(server.connections(), 2, kWait);
    welcome(server, monitor);
    QTRY_COMPARE_WITH_TIMEOUT(registered.size(), 2, kWait);
    QVERIFY(sawLine(server, command, asked));
    server.send(online);
    QVERIFY(roundTrip(server, "still-online"));
    QCOMPARE(left.size(), 0);
    // Away again, and bob is not back when the new connection asks: after a server restart
    // his client is on its way back as ours was. No departure; what we send him waits for
    // him (he is no such nick yet), and carol's message goes past it.
    server.drop();
    QTRY_COMPARE_WITH_TIMEOUT(server.connections(), 3, kWait);
    client.send(pairUnit(QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("TSC")));
    client.send(pairUnit(QStringLiteral("carol"), QStringLiteral("MESSAGE"), QStringLiteral("hi")));
    welcome(server, monitor);
    QVERIFY(sawLine(server, command, asked));
    server.send(offline);
    QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("PRIVMSG")), 2, kWait);
    QVERIFY(roundTrip(server, "not-back"));
    QCOMPARE(left.size(), 0);
    auto privmsgs = [&] {
        QStringList out;
        for (const irc::Message &m : server.messages()) {
            if (m.command == QLatin1String("PRIVMSG"))
                out << m.param(0) + QLatin1Char(' ') + m.param(1);
        }
        return out;
    };
    const QStringList toCarol = {QStringLiteral("carol \x01GRK MESSAGE\x01"),
                                 QStringLiteral("carol \x01GRD hi\x01")};
    QCOMPARE(privmsgs(), toCarol);
    // Without MONITOR the next question brings the news.
    auto answerNextIson = [&](const QByteArray &answer) {
        if (!monitor) {
            const int before = server.count(QStringLiteral("ISON"));
            QTRY_VERIFY_WITH_TIMEOUT(server.count(QStringLiteral("ISON")) > before, kWait);
        }
        server.send(answer);
    };
    // He is back: his message goes now. Then he leaves while we both are here: a departure.
    answerNextIson(online);
    QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("PRIVMSG")), 4, kWait);
    const QStringList toBob = {QStringLiteral("bob \x01GRK GAME\x01"),
                               QStringLiteral("bob \x01GRD TSC\x01")};
    QCOMPARE(privmsgs(), toCarol + toBob);
    QCOMPARE(left.size(), 0);
    answerNextIson(offline);
    QTRY_COMPARE_WITH_TIMEOUT(left.size(), 1, kWait);
    QCOMPARE(left.first().first().toString(), QStringLiteral("bob"));
}

void TstIrcClient::watchAndRegainShareTheMonitorList()
{
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    QSignalSpy left(&client, &IrcClient::watchedNickLeft);
    client.watchNick(QStringLiteral("bob"));
    client.start();
    registerAsAlternate(server, "MONITOR=100");
    server.send(":irc.test 730 alice_ :bob!u@h");
    server.send(":irc.test 731 alice_ :alice");
    QTRY_COMPARE_WITH_TIMEOUT(server.last(QStringLiteral("NICK")).param(0), QStringLiteral("alice"),
                              kWait);
    server.send(":alice_!u@h NICK :alice");
    QVERIFY(
        sawLine(server, QStringLiteral("MONITOR"), {QStringLiteral("-"), QStringLiteral("alice")}));
    QCOMPARE(left.size(), 0);
    // Regaining ours took only its own nick off the list: bob is still watched.
    server.send(":irc.test 731 alice :bob");
    QTRY_COMPARE_WITH_TIMEOUT(left.size(), 1, kWait);
    const QList<irc::Message> all = server.messages();
    QVERIFY(std::none_of(all.begin(), all.end(), [](const irc::Message &m) {
        return m.command == QLatin1String("MONITOR") && m.param(0) == QLatin1String("-") &&
               m.param(1) == QLatin1String("bob");
    }));
}

void TstIrcClient::alternateNicksFitNickLen()
{
    ScriptedIrcServer server;
    IrcSettings s = settingsFor(server.port());
    s.nick = QStringLiteral("ninechars");
    IrcClient client(s);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    const QStringList expected = {QStringLiteral("ninechar_"), QStringLiteral("ninecha__"),
                                  QStringLiteral("ninech___")};
    for (const QString &next : expected) {
        server.send(":irc.test 433 * " + server.last(QStringLiteral("NICK")).param(0).toUtf8() +
                    " :Nickname is already in use");
        QTRY_COMPARE_WITH_TIMEOUT(server.last(QStringLiteral("NICK")).param(0), next, kWait);
    }
}

void TstIrcClient::errorReconnectsWithBackoff()
{
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    QSignalSpy disconnected(&client, &IrcClient::disconnected);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    finishRegistration(server);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);

    server.send("ERROR :Closing link (K-lined)");
    server.drop();
    QTRY_COMPARE_WITH_TIMEOUT(server.connections(), 2, kWait);
    QCOMPARE(disconnected.size(), 1);
    QCOMPARE(client.nextBackoffMs(), 100); // 50 was used, doubling
    server.drop();
    QTRY_COMPARE_WITH_TIMEOUT(server.connections(), 3, kWait);
    QCOMPARE(client.nextBackoffMs(), 150); // capped
    server.drop();
    QTRY_COMPARE_WITH_TIMEOUT(server.connections(), 4, kWait);
    QCOMPARE(client.nextBackoffMs(), 150);
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    finishRegistration(server);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
    // A good registration starts the back-off over.
    QCOMPARE(client.nextBackoffMs(), 50);
}

// A move's pair leaves from within send(), not on a later turn of the event loop.
void TstIrcClient::aUnitIsWrittenWithinSend()
{
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    finishRegistration(server);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
    QVERIFY(roundTrip(server, "registered"));
    client.send(pairUnit(QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("TSC")));
    QVERIFY(server.readWithoutEventLoop(
        [&] { return server.count(QStringLiteral("PRIVMSG")) == 2; }, kWait));
    QCOMPARE(params(server.last(QStringLiteral("PRIVMSG"))),
             (QStringList{QStringLiteral("bob"), QStringLiteral("\x01GRD TSC\x01")}));
}

void TstIrcClient::unitsWaitForRegistrationAndSurviveDisconnects()
{
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    client.send(pairUnit(QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("TSC")));
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    QVERIFY(roundTrip(server, "unregistered"));
    QVERIFY(!server.has(QStringLiteral("PRIVMSG"))); // not before registration
    finishRegistration(server);
    QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("PRIVMSG")), 2, kWait);
    const qsizetype first = server.find(QStringLiteral("PRIVMSG"));
    QCOMPARE(params(server.messages()[first]),
             (QStringList{QStringLiteral("bob"), QStringLiteral("\x01GRK GAME\x01")}));
    QCOMPARE(params(server.messages()[first + 1]),
             (QStringList{QStringLiteral("bob"), QStringLiteral("\x01GRD TSC\x01")}));

    // Units handed over while away go out, in order, after the next registration.
    server.drop();
    QTRY_COMPARE_WITH_TIMEOUT(server.connections(), 2, kWait);
    client.send(pairUnit(QStringLiteral("bob"), QStringLiteral("MESSAGE"), QStringLiteral("a")));
    client.send(pairUnit(QStringLiteral("bob"), QStringLiteral("MESSAGE"), QStringLiteral("b")));
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    QVERIFY(roundTrip(server, "unregistered-again"));
    QVERIFY(!server.has(QStringLiteral("PRIVMSG")));
    finishRegistration(server);
    QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("PRIVMSG")), 4, kWait);
    QStringList texts;
    for (const irc::Message &m : server.messages()) {
        if (m.command == QLatin1String("PRIVMSG"))
            texts << m.param(1);
    }
    QCOMPARE(texts,
             (QStringList{QStringLiteral("\x01GRK MESSAGE\x01"), QStringLiteral("\x01GRD a\x01"),
                          QStringLiteral("\x01GRK MESSAGE\x01"), QStringLiteral("\x01GRD b\x01")}));
    QCOMPARE(client.queuedUnits(), 0);
}

void TstIrcClient::ctcpRequestsToUsOnly()
{
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    QSignalSpy requests(&client, &IrcClient::ctcpRequestFrom);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    finishRegistration(server);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
    const qsizetype sentBefore = server.lines().size();
    server.send(":bob!u@h PRIVMSG #games :\x01GRK GAME\x01");     // a channel: not for us
    server.send(":bob!u@h NOTICE alice :\x01GRK GAME\x01");       // a reply, never a request
    server.send(":bob!u@h PRIVMSG alice :just text");             // no CTCP
    server.send(":bob!u@h PRIVMSG alice :\x01VERSION\x01");       // a probe: no answer
    server.send(":bob!u@h PRIVMSG ALICE :\x01GRK GAME\x01");      // nicks fold case
    server.send(":bob!u@h PRIVMSG alice :\x01GRD  two  blanks "); // no closing \x01
    QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 3, kWait);
    // The whole source, and the NICKLEN still unknown.
    QCOMPARE(requests[0][0].toString(), QStringLiteral("bob!u@h"));
    QCOMPARE(requests[0][2].toInt(), 0);
    QCOMPARE(requests[0][1].value<ctcp::Request>().word, QStringLiteral("VERSION"));
    QCOMPARE(requests[1][1].value<ctcp::Request>(),
             (ctcp::Request{QStringLiteral("GRK"), QStringLiteral("GAME")}));
    QCOMPARE(requests[2][1].value<ctcp::Request>(),
             (ctcp::Request{QStringLiteral("GRD"), QStringLiteral(" two  blanks ")}));
    // Nothing was answered to any of it: the PONG to a later PING is the only line since.
    QVERIFY(roundTrip(server, "after-requests"));
    QCOMPARE(server.lines().size(), sentBefore + 1);
    QCOMPARE(server.messages().constLast().command, QStringLiteral("PONG"));
}

void TstIrcClient::quitSendsQuit()
{
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    QSignalSpy finished(&client, &IrcClient::finished);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    finishRegistration(server);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
    client.quit(QStringLiteral("see you"));
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("QUIT")), kWait);
    QCOMPARE(params(server.last(QStringLiteral("QUIT"))), QStringList{QStringLiteral("see you")});
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWait);
    // No reconnect after a quit: nothing is left armed that could start one.
    for (const QTimer *timer : client.findChildren<QTimer *>())
        QVERIFY2(!timer->isActive(), qPrintable(QString::number(timer->interval())));
    QCOMPARE(server.connections(), 1);
}

void TstIrcClient::serverFloodKeepsNothingAndTheGameFirst_data()
{
    // A line the server repeats (%1 numbers it), whether we register under the alternate
    // nick (so that the line is about our own), and the command of our answer, if any.
    QTest::addColumn<QByteArray>("flood");
    QTest::addColumn<bool>("alternate");
    QTest::addColumn<QString>("answer");
    QTest::newRow("PING") << QByteArray("PING :t%1") << false << QStringLiteral("PONG");
    QTest::newRow("QUIT of our nick's holder")
        << QByteArray(":alice!x@y QUIT :bye %1") << true << QStringLiteral("NICK");
    QTest::newRow("NICK of our nick's holder")
        << QByteArray(":alice!x@y NICK :other%1") << true << QStringLiteral("NICK");
    QTest::newRow("MONITOR offline")
        << QByteArray(":irc.test 731 alice_ :alice") << true << QStringLiteral("NICK");
    QTest::newRow("CAP LS after registration")
        << QByteArray(":irc.test CAP alice LS * :cap-a%1 cap-b%1=x sasl") << false << QString();
    QTest::newRow("CAP ACK after registration")
        << QByteArray(":irc.test CAP alice ACK :sasl") << false << QString();
    QTest::newRow("AUTHENTICATE after registration")
        << QByteArray("AUTHENTICATE +") << false << QString();
}

// A server repeating a line at us, before a game pair is handed over and on while it waits:
// we keep at most one answer waiting, and the pair still leaves as the pacing allows.
void TstIrcClient::serverFloodKeepsNothingAndTheGameFirst()
{
    QFETCH(QByteArray, flood);
    QFETCH(bool, alternate);
    QFETCH(QString, answer);
    constexpr int kLines = 20000;
    constexpr int kIntervalMs = 200;
    ScriptedIrcServer server;
    IrcSettings s = settingsFor(server.port());
    s.burst = 4;
    s.lineIntervalMs = kIntervalMs;
    IrcClient client(s);
    QSignalSpy requests(&client, &IrcClient::ctcpRequestFrom);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    const QByteArray nick = alternate ? "alice_" : "alice";
    if (alternate) {
        server.send(":irc.test 433 * alice :Nickname is already in use");
        QTRY_COMPARE_WITH_TIMEOUT(server.last(QStringLiteral("NICK")).param(0),
                                  QStringLiteral("alice_"), kWait);
    }
    finishRegistration(server, nick);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
    const qsizetype registeredAt = server.lines().size();
    QElapsedTimer elapsed;
    elapsed.start();

    auto sendFlood = [&](int from) {
        QByteArray batch;
        for (int i = from; i < from + kLines; ++i)
            batch += QByteArray(flood).replace("%1", QByteArray::number(i)) + "\r\n";
        batch.chop(2);
        server.send(batch);
    };
    sendFlood(0);
    // The marker comes behind the flood: once it is in, all of the flood has been read.
    server.send(":bob!u@h PRIVMSG " + nick + " :\x01GRK MARK\x01");
    QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 1, kWait * 3);
    QVERIFY2(client.keptFromServer() <= 1, QByteArray::number(client.keptFromServer()));

    client.send(pairUnit(QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("TSC")));
    sendFlood(kLines);
    QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("PRIVMSG")), 2, kWait);
    QVERIFY2(client.keptFromServer() <= 1, QByteArray::number(client.keptFromServer()));

    // What we answered went at most once per interval: never one answer per line.
    if (!answer.isEmpty()) {
        const QList<irc::Message> all = server.messages();
        int answers = 0;
        for (qsizetype i = registeredAt; i < all.size(); ++i)
            answers += all[i].command == answer ? 1 : 0;
        QVERIFY2(answers <= elapsed.elapsed() / kIntervalMs + *s.burst + 2,
                 QByteArray::number(answers));
    }
    // And the latest PING is still answered.
    QVERIFY(roundTrip(server, "last"));
}

// A PING while the game's units wait for the pacing is answered ahead of them.
void TstIrcClient::pongGoesAheadOfQueuedUnits()
{
    ScriptedIrcServer server;
    IrcSettings s = settingsFor(server.port());
    s.burst = 1;
    s.lineIntervalMs = 100;
    IrcClient client(s);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    finishRegistration(server);
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
    for (int i = 0; i < 20; ++i)
        client.send(pairUnit(QStringLiteral("bob"), QStringLiteral("GAME"), QStringLiteral("TSC")));
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("PRIVMSG")), kWait);
    server.send("PING :now");
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("PONG")), kWait);
    QVERIFY2(server.count(QStringLiteral("PRIVMSG")) < 40,
             QByteArray::number(server.count(QStringLiteral("PRIVMSG"))));
    QCOMPARE(server.last(QStringLiteral("PONG")).param(0), QStringLiteral("now"));
}

void TstIrcClient::processMasksSecretsAndQuitsOnSigint()
{
    ScriptedIrcServer server;
    QTemporaryFile passwordFile;
    QVERIFY(passwordFile.open());
    passwordFile.write("server-secret-1\n");
    passwordFile.close();
    const QString saslSecret = QStringLiteral("sasl-secret-2");

    QProcess irc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GRIDWICK_IRC_SASL_PASSWORD"), saslSecret);
    irc.setProcessEnvironment(env);
    irc.start(testsupport::binDir() + QStringLiteral("/gridwick-irc"),
              {QStringLiteral("--server"), QStringLiteral("127.0.0.1:%1").arg(server.port()),
               QStringLiteral("--nick"), QStringLiteral("alice"), QStringLiteral("--verbose"),
               QStringLiteral("--password-file"), passwordFile.fileName(),
               QStringLiteral("--sasl-user"), QStringLiteral("alice")});
    QVERIFY(irc.waitForStarted());
    // In plain text the server password waits for the CAP LS answer.
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("CAP")), kWait);
    server.send(":irc.test CAP * LS :sasl");
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    QCOMPARE(server.last(QStringLiteral("PASS")).param(0), QStringLiteral("server-secret-1"));
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("CAP")) &&
                                 server.last(QStringLiteral("CAP")).param(0) ==
                                     QLatin1String("REQ"),
                             kWait);
    server.send(":irc.test CAP * ACK :sasl");
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("AUTHENTICATE")), kWait);
    server.send("AUTHENTICATE +");
    QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("AUTHENTICATE")), 2, kWait);
    const QString payload = server.last(QStringLiteral("AUTHENTICATE")).param(0);
    QCOMPARE(QByteArray::fromBase64(payload.toLatin1()),
             QByteArray("alice\0alice\0", 12) + saslSecret.toUtf8());
    server.send(":irc.test 903 alice :SASL authentication successful");
    QTRY_VERIFY_WITH_TIMEOUT(server.last(QStringLiteral("CAP")).param(0) == QLatin1String("END"),
                             kWait);
    finishRegistration(server);

    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += irc.readAllStandardError()).contains("registered as alice"),
                             kWait);
    QCOMPARE(::kill(pid_t(irc.processId()), SIGINT), 0);
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("QUIT")), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(irc.state(), QProcess::NotRunning, kWait);
    QCOMPARE(irc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(irc.exitCode(), 0);
    err += irc.readAllStandardError();

    // Every line in and out was traced, and no secret reached stderr in any form.
    QVERIFY(err.contains("-> NICK alice"));
    QVERIFY(err.contains("<- :irc.test 001 alice :Welcome"));
    QVERIFY(err.contains("-> PASS ****"));
    QVERIFY(err.contains("-> AUTHENTICATE ****"));
    QVERIFY(err.contains("-> AUTHENTICATE PLAIN"));
    QVERIFY(!err.contains("server-secret-1"));
    QVERIFY(!err.contains(saslSecret.toUtf8()));
    QVERIFY(!err.contains(payload.toLatin1()));
    QVERIFY(err.contains("quitting (SIGINT)"));
}

void TstIrcClient::serverTextShownWithControlsSpelt_data()
{
    // What the server sends (after registering us, unless it is a registration reply) and
    // how its text must show on stderr.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("afterRegistration");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("ERROR") << QByteArray("ERROR :Closing link \x1b[2J\x1b]0;owned\x07") << true
                           << QByteArray("server error: Closing link \\x1b[2J\\x1b]0;owned\\x07");
    QTest::newRow("nick in use") << QByteArray(":irc.test 433 * al\x1b[1mice :in use") << false
                                 << QByteArray("nick al\\x1b[1mice is in use");
    QTest::newRow("SASL failure")
        << QByteArray(":irc.test 904 alice :bad \x1b[31mpassword\x08\x08") << false
        << QByteArray("SASL authentication failed: bad \\x1b[31mpassword\\x08\\x08");
}

// Every text of the server's that reaches a status line has its control characters spelt
// out: a terminal never sees an escape sequence from outside.
void TstIrcClient::serverTextShownWithControlsSpelt()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, afterRegistration);
    QFETCH(QByteArray, shown);
    const bool sasl = line.contains(" 904 ");
    ScriptedIrcServer server;
    QProcess irc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GRIDWICK_IRC_SASL_PASSWORD"), QStringLiteral("pw"));
    irc.setProcessEnvironment(env);
    QStringList args = {QStringLiteral("--server"),
                        QStringLiteral("127.0.0.1:%1").arg(server.port()),
                        QStringLiteral("--nick"),
                        QStringLiteral("alice"),
                        QStringLiteral("--line-interval-ms"),
                        QStringLiteral("0")};
    if (sasl)
        args << QStringLiteral("--sasl-user") << QStringLiteral("alice");
    irc.start(testsupport::binDir() + QStringLiteral("/gridwick-irc"), args);
    QVERIFY(irc.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    if (sasl) {
        server.send(":irc.test CAP * LS :sasl");
        QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("CAP")), 2, kWait);
        server.send(":irc.test CAP * ACK :sasl");
        QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("AUTHENTICATE")), kWait);
        server.send("AUTHENTICATE +");
        QTRY_COMPARE_WITH_TIMEOUT(server.count(QStringLiteral("AUTHENTICATE")), 2, kWait);
    }
    if (afterRegistration) {
        finishRegistration(server);
        QByteArray early;
        QTRY_VERIFY_WITH_TIMEOUT(
            (early += irc.readAllStandardError()).contains("registered as alice"), kWait);
    }
    server.send(line);
    QByteArray err;
    // The failure messages show the bytes as the test got them, spelt out as well.
    auto spelt = [&err] {
        QByteArray out;
        for (const char c : std::as_const(err))
            out += (uchar(c) < 0x20 && c != '\n') ? "<" + QByteArray::number(uchar(c), 16) + ">"
                                                  : QByteArray(1, c);
        return out;
    };
    QTRY_VERIFY2_WITH_TIMEOUT((err += irc.readAllStandardError()).contains(shown),
                              spelt().constData(), kWait);
    for (const char control : {'\x1b', '\x07', '\x08'})
        QVERIFY2(!err.contains(control), spelt().constData());
    irc.terminate();
    QVERIFY(irc.waitForFinished(kWait));
}

void TstIrcClient::ownNickTakenOnlyWhenValid_data()
{
    // The server's word for our nick, at registration (001) or later (NICK), and the nick we
    // must then go by.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("changes");
    QTest::newRow("001 valid, cut by the server")
        << QByteArray(":irc.test 001 alic :Welcome") << QStringLiteral("alic") << true;
    QTest::newRow("001 empty") << QByteArray(":irc.test 001 :") << QStringLiteral("alice") << false;
    QTest::newRow("001 star") << QByteArray(":irc.test 001 * :Welcome") << QStringLiteral("alice")
                              << false;
    QTest::newRow("001 channel") << QByteArray(":irc.test 001 #games :Welcome")
                                 << QStringLiteral("alice") << false;
    QTest::newRow("001 control character")
        << QByteArray(":irc.test 001 al\x1bice :Welcome") << QStringLiteral("alice") << false;
    QTest::newRow("001 too long") << (":irc.test 001 " + QByteArray(65, 'a') + " :Welcome")
                                  << QStringLiteral("alice") << false;
    QTest::newRow("NICK valid") << QByteArray(":alice!u@h NICK :alice2") << QStringLiteral("alice2")
                                << true;
    QTest::newRow("NICK empty") << QByteArray(":alice!u@h NICK :") << QStringLiteral("alice")
                                << false;
    QTest::newRow("NICK channel") << QByteArray(":alice!u@h NICK #games") << QStringLiteral("alice")
                                  << false;
    QTest::newRow("NICK starting with a digit")
        << QByteArray(":alice!u@h NICK :9lives") << QStringLiteral("alice") << false;
    QTest::newRow("NICK past NICKLEN")
        << QByteArray(":alice!u@h NICK :abcdefghij") << QStringLiteral("alice") << false;
    QTest::newRow("NICK at NICKLEN")
        << QByteArray(":alice!u@h NICK :abcdefghi") << QStringLiteral("abcdefghi") << true;
}

void TstIrcClient::ownNickTakenOnlyWhenValid()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, expected);
    QFETCH(bool, changes);
    const bool atRegistration = line.contains(" 001 ");
    ScriptedIrcServer server;
    IrcClient client(settingsFor(server.port()));
    QSignalSpy registered(&client, &IrcClient::registered);
    QSignalSpy changed(&client, &IrcClient::nickChanged);
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.has(QStringLiteral("USER")), kWait);
    if (atRegistration) {
        server.send(line);
        server.send(":irc.test 376 alice :End of MOTD");
        QTRY_COMPARE_WITH_TIMEOUT(registered.size(), 1, kWait);
        QCOMPARE(registered.first().first().toString(), expected);
        QCOMPARE(client.nick(), expected);
        // What we go by is what we take a PRIVMSG to us by.
        QSignalSpy requests(&client, &IrcClient::ctcpRequestFrom);
        server.send(":bob!u@h PRIVMSG " + expected.toUtf8() + " :\x01GRK GAME\x01");
        QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 1, kWait);
        Q_UNUSED(changes);
        return;
    }
    finishRegistration(server);
    server.send(":irc.test 005 alice NICKLEN=9 :are supported");
    QTRY_VERIFY_WITH_TIMEOUT(client.isRegistered(), kWait);
    server.send(line);
    QVERIFY(roundTrip(server, "after-nick"));
    QCOMPARE(client.nick(), expected);
    QCOMPARE(changed.size(), changes ? 1 : 0);
    if (changes)
        QCOMPARE(changed.first().first().toString(), expected);
}

GRIDWICK_TEST_GUILESS_MAIN(TstIrcClient)
#include "tst_irc_client.moc"
