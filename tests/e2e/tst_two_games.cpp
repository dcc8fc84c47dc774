// Two real games, each in a process of its own beside its own gridwick-irc, in login scopes
// and working folders of their own, over a real ngircd on loopback; driven through the games'
// test-only control channel (support/driven_game.h).

#include "chat/session_log.h"
#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QtTest>

using testsupport::ctcpMessage;
using testsupport::ctcpSent;
using testsupport::DrivenGame;
using testsupport::GamePlayer;
using testsupport::kIdleMenus;
using testsupport::kSessionMenus;
using testsupport::logKinds;
using testsupport::sessionMenus;
using testsupport::SessionView;
using testsupport::transcript;
using testsupport::TwoPlayers;
using testsupport::waitFor;

namespace {

QString notices(const QStringList &lines)
{
    QString all;
    for (const QString &line : lines)
        all += line + QLatin1Char('\n');
    return all;
}

SessionView idle(const QString &ownNick)
{
    return {false, QString(), ownNick, 0, 0};
}

// Requesting, or asked: no session yet, the other side's nick noted.
SessionView pending(const QString &peerNick, const QString &ownNick)
{
    return {false, peerNick, ownNick, 0, 0};
}

SessionView open(const QString &peerNick, const QString &ownNick)
{
    return {true, peerNick, ownNick, 0, 0};
}

// Every date-time in the log is the text the games' locale (C) gives for a second between
// from and to, and they never go back.
void checkLogTimes(DrivenGame &game, const QDateTime &from, const QDateTime &to)
{
    QStringList seconds;
    QDateTime t = from.addMSecs(-from.time().msec());
    for (; t <= to; t = t.addSecs(1))
        seconds << chat::logDateTime(t, QLocale::c());
    qsizetype previous = 0;
    const QStringList lines = game.logLines();
    for (const QString &line : lines) {
        const QString when = line.mid(line.indexOf(QLatin1String(" At: ")) + 5);
        const qsizetype at = seconds.indexOf(when, previous);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("\"%1\" is none of \"%2\" in order")
                                         .arg(line, seconds.join(QStringLiteral("\", \"")))));
        previous = at;
    }
}

const QString kStartedWithBob = QStringLiteral("Session Started With bob At: ");
const QString kStartedWithAlice = QStringLiteral("Session Started With alice At: ");
const QString kEnded = QStringLiteral("Session Ended At: ");

} // namespace

class TstTwoGames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void bothGamesLinkUpIdle();
    // Request, deny, request again: both transcripts, menus, logs and what went over IRC.
    void requestDeniedThenAskedAgain();
    // Accepted, then End Session from one side; the same the other way round; View Log.
    void sessionEndedFromEachSide();
    // Done in an open session, a request to the closed door, End Session of a request, Done
    // from idle; the logs' times and the settings saved.
    void doneInASessionThenFromIdle();
    // The main window closed other than through Done, in an open session.
    void windowClosedDuringASession();
    // The requester gives up while the other side's dialog is open; that side answers anyway.
    void requestEndedWhileAsked();

private:
    // New Session from one side to the nick typed (blanks around it are trimmed), then OK.
    void requestSession(DrivenGame &from, const QString &typed);
    // The incoming-request dialog is open on this side and names requester.
    void waitAsked(DrivenGame &asked, const QString &requester);
    // from asks toNick (its own nick fromNick), the other side accepts: both in the session.
    void openSession(DrivenGame &from, DrivenGame &to, const QString &toNick,
                     const QString &fromNick);
    // What each side's IRC client has sent, in order.
    void checkSent(TwoPlayers &p, const QStringList &fromAlice, const QStringList &fromBob);
};

void TstTwoGames::initTestCase()
{
    if (const QString why = TwoPlayers::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstTwoGames::bothGamesLinkUpIdle()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));

    for (testsupport::GamePlayer *player : {&p.alice, &p.bob}) {
        DrivenGame &game = player->game;
        const QList<testsupport::WindowInfo> windows = game.windows();
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows.first().name, QStringLiteral("frmMAIN"));
        QCOMPARE(windows.first().title, QStringLiteral("IRC Gridwick Version 2.0 (32-bit)"));
        QCOMPARE(sessionMenus(game), kIdleMenus);
        QVERIFY(game.enabled(QStringLiteral("MNU_VIEWLOG")));
        QCOMPARE(game.text(QStringLiteral("CHATLOG")), QString());
        // The link step asked for the nick; the IRC client's answer was honoured, which
        // emptied its buffer.
        QCOMPARE(game.session(), idle(player->nick));
        for (int n = 1; n <= 4; ++n)
            QCOMPARE(game.buffer(n), (QStringList{QString(), QString(), QString()}));
        QVERIFY(game.logLines().isEmpty());
        QVERIFY(game.isRunning());
    }
}

void TstTwoGames::requestSession(DrivenGame &from, const QString &typed)
{
    QString error;
    QVERIFY2(from.click(QStringLiteral("MNU_NEWSESSION"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return from.windowVisible(QStringLiteral("frmREQ")); }));
    const QList<testsupport::WindowInfo> windows = from.windows();
    const auto req = std::find_if(windows.begin(), windows.end(),
                                  [](const auto &w) { return w.name == QLatin1String("frmREQ"); });
    QVERIFY(req != windows.end());
    QCOMPARE(req->title, QStringLiteral("Initiate Session"));
    QVERIFY(req->modal);
    // Loaded afresh each time: the last nick asked is not remembered.
    QCOMPARE(from.text(QStringLiteral("frmREQ.txtNICK")), QStringLiteral("Nick"));
    QVERIFY2(from.type(QStringLiteral("frmREQ.txtNICK"), typed, &error), qPrintable(error));
    QVERIFY2(from.click(QStringLiteral("frmREQ.btnOK"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return !from.windowVisible(QStringLiteral("frmREQ")); }));
}

void TstTwoGames::waitAsked(DrivenGame &asked, const QString &requester)
{
    QVERIFY(waitFor([&] { return asked.windowVisible(QStringLiteral("frmASK")); }));
    const QList<testsupport::WindowInfo> windows = asked.windows();
    const auto ask = std::find_if(windows.begin(), windows.end(),
                                  [](const auto &w) { return w.name == QLatin1String("frmASK"); });
    QVERIFY(ask != windows.end());
    QCOMPARE(ask->title, QStringLiteral("Requesting Session"));
    // Not modal: the main window stays usable while it is open.
    QVERIFY(!ask->modal);
    QCOMPARE(asked.text(QStringLiteral("frmASK.ASK")), requester);
}

void TstTwoGames::openSession(DrivenGame &from, DrivenGame &to, const QString &toNick,
                              const QString &fromNick)
{
    QString error;
    requestSession(from, toNick);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(transcript(from), notices({QStringLiteral("Requesting Session With: ") + toNick}));
    waitAsked(to, fromNick);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(to.click(QStringLiteral("frmASK.btnOK"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return !to.windowVisible(QStringLiteral("frmASK")); }));
    QCOMPARE(transcript(to),
             notices({QStringLiteral("Starting Session With: ") + fromNick + QLatin1Char(' ')}));
    QCOMPARE(sessionMenus(to), kSessionMenus);
    QCOMPARE(to.session(), open(fromNick, toNick));
    QTRY_COMPARE_WITH_TIMEOUT(transcript(from),
                              notices({QStringLiteral("Requesting Session With: ") + toNick,
                                       QStringLiteral("Session Request Accepted By: ") + toNick}),
                              testsupport::kLongWait);
    QCOMPARE(sessionMenus(from), kSessionMenus);
    QCOMPARE(from.session(), open(toNick, fromNick));
}

void TstTwoGames::checkSent(TwoPlayers &p, const QStringList &fromAlice, const QStringList &fromBob)
{
    QVERIFY(waitFor([&] { return ctcpSent(p.alice).size() >= fromAlice.size(); }));
    QCOMPARE(ctcpSent(p.alice), fromAlice);
    QVERIFY(waitFor([&] { return ctcpSent(p.bob).size() >= fromBob.size(); }));
    QCOMPARE(ctcpSent(p.bob), fromBob);
}

void TstTwoGames::requestDeniedThenAskedAgain()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString a = QStringLiteral("alice");
    const QString b = QStringLiteral("bob");

    // ---- alice asks bob; bob denies.
    requestSession(alice, QStringLiteral(" bob "));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(transcript(alice), notices({QStringLiteral("Requesting Session With: bob")}));
    QCOMPARE(sessionMenus(alice), kSessionMenus);
    QCOMPARE(alice.session(), pending(b, a));
    waitAsked(bob, QStringLiteral("alice"));
    if (QTest::currentTestFailed())
        return;
    // Being asked changes nothing else on bob's side.
    QCOMPARE(sessionMenus(bob), kIdleMenus);
    QCOMPARE(transcript(bob), QString());
    QCOMPARE(bob.session(), pending(a, b));
    QVERIFY2(bob.click(QStringLiteral("frmASK.btnCANCEL"), &error), qPrintable(error));
    const QString denied = notices({QStringLiteral("Requesting Session With: bob"),
                                    QStringLiteral("bob Has Denied you request to begin a "
                                                   "session ...")});
    QTRY_COMPARE_WITH_TIMEOUT(transcript(alice), denied, testsupport::kLongWait);
    QCOMPARE(sessionMenus(alice), kIdleMenus);
    QVERIFY(waitFor([&] { return !bob.windowVisible(QStringLiteral("frmASK")); }));
    QCOMPARE(sessionMenus(bob), kIdleMenus);
    QCOMPARE(transcript(bob), QString());
    // A denial forgets the nick on both sides.
    QCOMPARE(alice.session(), idle(a));
    QCOMPARE(bob.session(), idle(b));
    // Neither a request nor a denial is logged.
    QCOMPARE(alice.logLines(), QStringList());
    QCOMPARE(bob.logLines(), QStringList());

    // ---- alice asks again: sending a request empties the transcript first.
    requestSession(alice, QStringLiteral("bob"));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(transcript(alice), notices({QStringLiteral("Requesting Session With: bob")}));
    waitAsked(bob, QStringLiteral("alice"));
    if (QTest::currentTestFailed())
        return;
    // Every session message carries its sender's own nick, so both games learnt it from
    // their IRC clients at link-up.
    checkSent(p,
              ctcpMessage(b, QStringLiteral("REQUESTS"), a) +
                  ctcpMessage(b, QStringLiteral("REQUESTS"), a),
              ctcpMessage(a, QStringLiteral("DENIED"), b));
}

void TstTwoGames::sessionEndedFromEachSide()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString a = QStringLiteral("alice");
    const QString b = QStringLiteral("bob");

    // ---- alice asks bob; bob accepts; alice ends the session.
    openSession(alice, bob, b, a);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(logKinds(bob), QStringList{kStartedWithAlice});
    QCOMPARE(logKinds(alice), QStringList{kStartedWithBob});
    const QString accepted = notices({QStringLiteral("Requesting Session With: bob"),
                                      QStringLiteral("Session Request Accepted By: bob")});
    QVERIFY2(alice.click(QStringLiteral("MNU_ENDSESSION"), &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(sessionMenus(alice), kIdleMenus, testsupport::kLongWait);
    QCOMPARE(transcript(alice), accepted + notices({QStringLiteral(" Session With: bob closed.")}));
    QCOMPARE(logKinds(alice), (QStringList{kStartedWithBob, kEnded}));
    const QString endedByAlice = notices({QStringLiteral("Starting Session With: alice "),
                                          QStringLiteral("alice Has Ended your session ...")});
    QTRY_COMPARE_WITH_TIMEOUT(transcript(bob), endedByAlice, testsupport::kLongWait);
    QCOMPARE(sessionMenus(bob), kIdleMenus);
    QCOMPARE(logKinds(bob), (QStringList{kStartedWithAlice, kEnded}));
    QCOMPARE(alice.session(), idle(a));
    QCOMPARE(bob.session(), idle(b));
    // View Log shows what the file holds, each line after a line break.
    QVERIFY2(bob.click(QStringLiteral("MNU_VIEWLOG"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return bob.windowVisible(QStringLiteral("frmLOG")); }));
    QTRY_COMPARE_WITH_TIMEOUT(bob.text(QStringLiteral("frmLOG.txtLOG")),
                              QLatin1Char('\n') + bob.logLines().join(QLatin1Char('\n')),
                              testsupport::kLongWait);
    QVERIFY2(bob.close(QStringLiteral("frmLOG"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return !bob.windowVisible(QStringLiteral("frmLOG")); }));

    // ---- the other way round: bob asks alice, alice accepts, bob ends it.
    openSession(bob, alice, a, b);
    if (QTest::currentTestFailed())
        return;
    const QString acceptedByAlice = notices({QStringLiteral("Requesting Session With: alice"),
                                             QStringLiteral("Session Request Accepted By: alice")});
    QVERIFY2(bob.click(QStringLiteral("MNU_ENDSESSION"), &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(sessionMenus(bob), kIdleMenus, testsupport::kLongWait);
    QCOMPARE(transcript(bob),
             acceptedByAlice + notices({QStringLiteral(" Session With: alice closed.")}));
    const QString endedByBob = notices({QStringLiteral("Starting Session With: bob "),
                                        QStringLiteral("bob Has Ended your session ...")});
    QTRY_COMPARE_WITH_TIMEOUT(transcript(alice), endedByBob, testsupport::kLongWait);
    QCOMPARE(sessionMenus(alice), kIdleMenus);
    QCOMPARE(logKinds(alice), (QStringList{kStartedWithBob, kEnded, kStartedWithBob, kEnded}));
    QCOMPARE(logKinds(bob), (QStringList{kStartedWithAlice, kEnded, kStartedWithAlice, kEnded}));
    QCOMPARE(alice.session(), idle(a));
    QCOMPARE(bob.session(), idle(b));
    checkSent(p,
              ctcpMessage(b, QStringLiteral("REQUESTS"), a) +
                  ctcpMessage(b, QStringLiteral("ENDS"), a) +
                  ctcpMessage(b, QStringLiteral("ACCEPTS"), a),
              ctcpMessage(a, QStringLiteral("ACCEPTS"), b) +
                  ctcpMessage(a, QStringLiteral("REQUESTS"), b) +
                  ctcpMessage(a, QStringLiteral("ENDS"), b));
}

void TstTwoGames::doneInASessionThenFromIdle()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString a = QStringLiteral("alice");
    const QString b = QStringLiteral("bob");
    const QDateTime started = QDateTime::currentDateTime();

    // ---- a session; alice leaves with Done while it is open, then bob, idle.
    openSession(alice, bob, b, a);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(logKinds(alice).size(), qsizetype(1), testsupport::kLongWait);
    QVERIFY2(alice.click(QStringLiteral("btnDONE"), &error), qPrintable(error));
    QCOMPARE(alice.waitForExit(), 0);
    QCOMPARE(logKinds(alice), (QStringList{kStartedWithBob, kEnded}));
    const QString endedByDone = notices({QStringLiteral("Starting Session With: alice "),
                                         QStringLiteral("alice Has Ended your session ...")});
    QTRY_COMPARE_WITH_TIMEOUT(transcript(bob), endedByDone, testsupport::kLongWait);
    QCOMPARE(sessionMenus(bob), kIdleMenus);
    QCOMPARE(logKinds(bob), (QStringList{kStartedWithAlice, kEnded}));
    QCOMPARE(bob.session(), idle(b));

    // ---- Done closed alice's door: bob's request reaches her IRC client and no further. He
    // gives up before an answer: End Session ends even a request, and logs its end.
    requestSession(bob, QStringLiteral("alice"));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(bob.session(), pending(a, b));
    QVERIFY(waitFor([&] {
        return p.alice.irc.errText().contains(
            QStringLiteral("door closed: message REQUESTS from bob not delivered"));
    }));
    QVERIFY2(bob.click(QStringLiteral("MNU_ENDSESSION"), &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(sessionMenus(bob), kIdleMenus, testsupport::kLongWait);
    QCOMPARE(transcript(bob), notices({QStringLiteral("Requesting Session With: alice"),
                                       QStringLiteral(" Session With: alice closed.")}));
    QCOMPARE(bob.session(), idle(b));
    QCOMPARE(logKinds(bob).size(), 3);
    QCOMPARE(logKinds(bob).last(), kEnded);

    QVERIFY2(bob.click(QStringLiteral("btnDONE"), &error), qPrintable(error));
    QCOMPARE(bob.waitForExit(), 0);
    // Done from idle sends nothing and logs nothing.
    QCOMPARE(logKinds(bob).size(), 3);
    const QDateTime finished = QDateTime::currentDateTime();
    checkLogTimes(alice, started, finished);
    checkLogTimes(bob, started, finished);
    // Done saved the settings on both sides.
    QVERIFY(!alice.readFile(QStringLiteral("GRW.DAT")).isEmpty());
    QVERIFY(!bob.readFile(QStringLiteral("GRW.DAT")).isEmpty());
    checkSent(p,
              ctcpMessage(b, QStringLiteral("REQUESTS"), a) +
                  ctcpMessage(b, QStringLiteral("ENDS"), a),
              ctcpMessage(a, QStringLiteral("ACCEPTS"), b) +
                  ctcpMessage(a, QStringLiteral("REQUESTS"), b) +
                  ctcpMessage(a, QStringLiteral("ENDS"), b));
    QVERIFY(p.alice.irc.isRunning());
    QVERIFY(p.bob.irc.isRunning());
}

void TstTwoGames::windowClosedDuringASession()
{
    TwoPlayers p;
    // Valid but not as the game writes it: any save would change the bytes.
    const QByteArray settings("0,0,8,3,0,7,12\r\n");
    p.alice.initialSettings = settings;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString a = QStringLiteral("alice");
    const QString b = QStringLiteral("bob");

    QVERIFY2(p.openSession(&error), qPrintable(error));
    QCOMPARE(transcript(bob), notices({QStringLiteral("Starting Session With: alice ")}));

    QVERIFY2(alice.close(QStringLiteral("frmMAIN"), &error), qPrintable(error));
    QCOMPARE(alice.waitForExit(), 0);
    QCOMPARE(logKinds(alice), (QStringList{kStartedWithBob, kEnded}));
    // The settings are not saved on this way out.
    QCOMPARE(alice.readFile(QStringLiteral("GRW.DAT")), settings);
    const QString ended = notices({QStringLiteral("Starting Session With: alice "),
                                   QStringLiteral("alice Has Ended your session ...")});
    QTRY_COMPARE_WITH_TIMEOUT(transcript(bob), ended, testsupport::kLongWait);
    QCOMPARE(sessionMenus(bob), kIdleMenus);
    QCOMPARE(bob.session(), idle(b));
    QCOMPARE(logKinds(bob), (QStringList{kStartedWithAlice, kEnded}));
    const QStringList fromAlice =
        ctcpMessage(b, QStringLiteral("REQUESTS"), a) + ctcpMessage(b, QStringLiteral("ENDS"), a);
    QVERIFY(waitFor([&] { return ctcpSent(p.alice).size() >= fromAlice.size(); }));
    QCOMPARE(ctcpSent(p.alice), fromAlice);

    // Her door is closed behind her.
    requestSession(bob, QStringLiteral("alice"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(waitFor([&] {
        return p.alice.irc.errText().contains(
            QStringLiteral("door closed: message REQUESTS from bob not delivered"));
    }));
}

void TstTwoGames::requestEndedWhileAsked()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString a = QStringLiteral("alice");
    const QString b = QStringLiteral("bob");

    requestSession(alice, QStringLiteral("bob"));
    if (QTest::currentTestFailed())
        return;
    waitAsked(bob, a);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(alice.click(QStringLiteral("MNU_ENDSESSION"), &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(sessionMenus(alice), kIdleMenus, testsupport::kLongWait);
    QCOMPARE(transcript(alice), notices({QStringLiteral("Requesting Session With: bob"),
                                         QStringLiteral(" Session With: bob closed.")}));
    // An end line with no start line before it.
    QCOMPARE(logKinds(alice), QStringList{kEnded});

    // ENDS from the nick that asked counts without a session; the dialog stays open. No
    // session had started on bob's side, so none ends in his log.
    QTRY_COMPARE_WITH_TIMEOUT(transcript(bob),
                              notices({QStringLiteral("alice Has Ended your session ...")}),
                              testsupport::kLongWait);
    QCOMPARE(logKinds(bob), QStringList{});
    QCOMPARE(sessionMenus(bob), kIdleMenus);
    QCOMPARE(bob.session(), idle(b));
    QVERIFY(bob.windowVisible(QStringLiteral("frmASK")));
    QCOMPARE(bob.text(QStringLiteral("frmASK.ASK")), a);

    // OK still opens a session, on bob's side alone: alice asked nobody now and ignores the
    // acceptance, which stays in the buffer it came in.
    QVERIFY2(bob.click(QStringLiteral("frmASK.btnOK"), &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(bob.session(), open(a, b), testsupport::kLongWait);
    QCOMPARE(sessionMenus(bob), kSessionMenus);
    QCOMPARE(transcript(bob), notices({QStringLiteral("Starting Session With: alice ")}));
    QCOMPARE(logKinds(bob), QStringList{kStartedWithAlice});
    const QStringList ignored{b, QStringLiteral("ACCEPTS"), b};
    auto holdsIgnored = [&] {
        for (int n = 1; n <= 4; ++n) {
            if (alice.buffer(n) == ignored)
                return true;
        }
        return false;
    };
    QVERIFY(waitFor(holdsIgnored));
    QCOMPARE(alice.session(), idle(a));
    QCOMPARE(sessionMenus(alice), kIdleMenus);
    QCOMPARE(transcript(alice), notices({QStringLiteral("Requesting Session With: bob"),
                                         QStringLiteral(" Session With: bob closed.")}));
    QCOMPARE(logKinds(alice), QStringList{kEnded});
}

GRIDWICK_TEST_GUILESS_MAIN(TstTwoGames)
#include "tst_two_games.moc"
