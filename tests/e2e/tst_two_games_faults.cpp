// Faults between two real games over IRC, each game in a process of its own beside its own
// gridwick-irc, over a real ngircd on loopback: the server killed and restarted mid-session,
// one IRC client killed (and a new one started in its place, once after the partner's client
// has seen it go and once before), one game killed. Every wait is
// for evidence: a board, a transcript, a log line, an IRC client's stderr.

#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>

using testsupport::boardView;
using testsupport::ctcpMessage;
using testsupport::ctcpSent;
using testsupport::DrivenGame;
using testsupport::GamePlayer;
using testsupport::kIdleMenus;
using testsupport::logKinds;
using testsupport::say;
using testsupport::sessionMenus;
using testsupport::SessionView;
using testsupport::transcript;
using testsupport::TwoPlayers;
using testsupport::waitFor;

namespace {

// Short waits, so that a reconnect or a departure is seen in well under a second.
const QStringList kQuickIrc = {QStringLiteral("--reconnect-ms"),      QStringLiteral("100"),
                               QStringLiteral("--reconnect-max-ms"),  QStringLiteral("500"),
                               QStringLiteral("--watch-interval-ms"), QStringLiteral("300")};

SessionView openWith(const QString &peerNick, const QString &ownNick)
{
    return {true, peerNick, ownNick, 0, 0};
}

// gridwick-irc's stderr line, whole.
QString said(const QString &text)
{
    return QStringLiteral("gridwick-irc: ") + text + QLatin1Char('\n');
}

// The answers to ISON that named nick, as --verbose shows the lines received.
int isonAnswersNaming(GamePlayer &player, const QString &nick)
{
    const QRegularExpression answer(QStringLiteral("(^|\n)gridwick-irc: <- :\\S+ 303 \\S+ :%1\n")
                                        .arg(QRegularExpression::escape(nick)));
    return int(player.irc.errText().count(answer));
}

} // namespace

class TstTwoGamesFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString why = TwoPlayers::missing(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void serverRestartedMidSession();
    void companionKilledAndReplaced();
    void restartedCompanionWatchesThePartner();
    void gameKilled();

private:
    // Both players through start-up, in a session, each IRC client watching the other.
    bool startSession(TwoPlayers &p, QString *error);
};

bool TstTwoGamesFaults::startSession(TwoPlayers &p, QString *error)
{
    p.alice.ircOptions += kQuickIrc;
    p.bob.ircOptions += kQuickIrc;
    if (!p.start(error) || !p.openSession(error))
        return false;
    if (waitFor([&] {
            return p.alice.irc.errText().contains(said(QStringLiteral("bob is on IRC"))) &&
                   p.bob.irc.errText().contains(said(QStringLiteral("alice is on IRC")));
        }))
        return true;
    *error = QStringLiteral("the IRC clients do not watch each other");
    return false;
}

// The server goes down mid-game and comes back on the same port. bob's IRC client is held
// still meanwhile, so that alice's is back first and finds bob not yet there: her move and
// chat line, made while the server was down, wait for him instead of going to no such nick,
// and neither side takes the restart for the partner leaving.
void TstTwoGamesFaults::serverRestartedMidSession()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(startSession(p, &error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString empty = QStringLiteral(".........");
    // bob starts a game: alice, the START receiver, moves first.
    QVERIFY2(bob.click(QStringLiteral("MNU_NEWGAME"), &error), qPrintable(error));
    QVERIFY2(waitFor([&] { return boardView(alice) == empty + QStringLiteral(" turn"); }),
             qPrintable(boardView(alice)));
    const QString aliceChat = transcript(alice);
    const QString bobChat = transcript(bob);
    const QStringList sentToBob = ctcpSent(p.alice);

    const pid_t bobIrc = pid_t(p.bob.irc.process().processId());
    QCOMPARE(::kill(bobIrc, SIGSTOP), 0);
    // Whatever fails below, it is not left stopped.
    const auto resume = qScopeGuard([&] { ::kill(bobIrc, SIGCONT); });
    const QString disconnected = QStringLiteral("gridwick-irc: disconnected: ");
    const int aliceDown = p.alice.irc.errCount(disconnected);
    p.server.kill();
    QVERIFY(waitFor([&] { return p.alice.irc.errCount(disconnected) > aliceDown; }));

    // With the server down alice's game goes on: the move and the line are hers at once.
    QVERIFY2(alice.click(QStringLiteral("TSL"), &error), qPrintable(error));
    QVERIFY2(waitFor([&] { return boardView(alice) == QStringLiteral("X........ wait"); }),
             qPrintable(boardView(alice)));
    QVERIFY2(say(alice, QStringLiteral("still there?"), &error), qPrintable(error));
    QVERIFY(waitFor(
        [&] { return transcript(alice) == aliceChat + QStringLiteral("alice>still there? \n"); }));

    QVERIFY2(p.server.restart(&error), qPrintable(error));
    // alice's client is back and asks for bob, who is not: it waits for him.
    QVERIFY2(waitFor([&] {
                 return p.alice.irc.errCount(said(QStringLiteral("registered as alice"))) == 2 &&
                        p.alice.irc.errText().contains(
                            said(QStringLiteral("bob is not back on IRC yet: messages to bob "
                                                "wait")));
             }),
             qPrintable(p.alice.irc.errText()));
    QCOMPARE(ctcpSent(p.alice), sentToBob);

    QCOMPARE(::kill(bobIrc, SIGCONT), 0);
    // bob's client finds its connection gone and comes back; alice's sees him, and what
    // waited goes: the move, then the line.
    QVERIFY2(waitFor([&] { return boardView(bob) == QStringLiteral("X........ turn"); }),
             qPrintable(boardView(bob)));
    QVERIFY(waitFor(
        [&] { return transcript(bob) == bobChat + QStringLiteral("alice> still there? \n"); }));
    QVERIFY(waitFor(
        [&] { return p.bob.irc.errCount(said(QStringLiteral("registered as bob"))) == 2; }));

    // And back the other way, over the new server.
    QVERIFY2(bob.click(QStringLiteral("MSC"), &error), qPrintable(error));
    QVERIFY2(waitFor([&] { return boardView(alice) == QStringLiteral("X...O.... turn"); }),
             qPrintable(boardView(alice)));
    QVERIFY2(say(bob, QStringLiteral("yes"), &error), qPrintable(error));
    QVERIFY(waitFor([&] {
        return transcript(alice) == aliceChat + QStringLiteral("alice>still there? \nbob> yes \n");
    }));
    QCOMPARE(transcript(bob), bobChat + QStringLiteral("alice> still there? \nbob>yes \n"));

    // bob's line came after both clients had asked for the other on the new server: the
    // restart ended no session.
    QCOMPARE(alice.session(), openWith(QStringLiteral("bob"), QStringLiteral("alice")));
    QCOMPARE(bob.session(), openWith(QStringLiteral("alice"), QStringLiteral("bob")));
    QVERIFY(!p.alice.irc.errText().contains(QStringLiteral("has left IRC")));
    QVERIFY(!p.bob.irc.errText().contains(QStringLiteral("has left IRC")));
    const QStringList chat = {QStringLiteral("alice>still there?"), QStringLiteral("bob>yes")};
    QCOMPARE(alice.logLines().mid(1), chat);
    QCOMPARE(bob.logLines().mid(1), chat);
}

// bob's gridwick-irc dies mid-session. His game goes on, its lines failing quietly; alice's
// client sees bob leave IRC and ends her session. A new gridwick-irc for bob is linked by his
// game's next line, without the start-up dialog, and a new session works over it.
void TstTwoGamesFaults::companionKilledAndReplaced()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(startSession(p, &error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString started = QStringLiteral("Session Started With %1 At: ");
    const QString ended = QStringLiteral("Session Ended At: ");
    const QString bobChat = transcript(bob);
    const QString aliceChat = transcript(alice);

    p.bob.irc.process().kill();
    QVERIFY(p.bob.irc.process().waitForFinished(testsupport::kLongWait));

    // Shown and logged as ever, no box; only the game's stderr says the line went nowhere.
    QVERIFY2(say(bob, QStringLiteral("hello?"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return transcript(bob) == bobChat + QStringLiteral("bob>hello? \n"); }));
    QCOMPARE(logKinds(bob),
             (QStringList{started.arg(QStringLiteral("alice")), QStringLiteral("bob>hello?")}));
    QVERIFY(bob.messageBoxes().isEmpty());
    QVERIFY(bob.output().contains(QStringLiteral("command line not delivered to the IRC client")));
    QCOMPARE(bob.session(), openWith(QStringLiteral("alice"), QStringLiteral("bob")));

    // alice's client sees bob's nick leave IRC and delivers his ENDS, as if he had sent it.
    QVERIFY(waitFor([&] {
        return transcript(alice) == aliceChat + QStringLiteral("bob Has Ended your session ...\n");
    }));
    // (Its stderr may reach us after the game's answer.)
    QVERIFY(waitFor(
        [&] { return p.alice.irc.errText().contains(said(QStringLiteral("bob has left IRC"))); }));
    QCOMPARE(sessionMenus(alice), kIdleMenus);
    QCOMPARE(alice.session(), (SessionView{false, QString(), QStringLiteral("alice"), 0, 0}));
    QCOMPARE(logKinds(alice), (QStringList{started.arg(QStringLiteral("bob")), ended}));
    // Nothing of it went on the wire.
    for (const QString &line : ctcpSent(p.alice))
        QVERIFY2(!line.contains(QLatin1String("GRK ENDS")), qPrintable(line));

    // A new IRC client for bob, in his login scope.
    const qsizetype sentByOld = ctcpSent(p.bob).size();
    QVERIFY2(p.bob.replaceIrc(p.server.address(), &error), qPrintable(error));
    QVERIFY(waitFor(
        [&] { return p.bob.irc.errCount(said(QStringLiteral("registered as bob"))) == 2; }));
    // His game still holds the session; End Session's lines link to the new client.
    QVERIFY2(bob.click(QStringLiteral("MNU_ENDSESSION"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return sessionMenus(bob) == kIdleMenus; }));
    const QStringList endsToAlice =
        ctcpMessage(QStringLiteral("alice"), QStringLiteral("ENDS"), QStringLiteral("bob"));
    QVERIFY2(waitFor([&] { return ctcpSent(p.bob).mid(sentByOld) == endsToAlice; }),
             qPrintable(ctcpSent(p.bob).join(QLatin1Char('\n'))));
    const QList<testsupport::WindowInfo> shown = bob.windows();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first().name, QStringLiteral("frmMAIN"));
    QCOMPARE(transcript(bob),
             bobChat + QStringLiteral("bob>hello? \n Session With: alice closed.\n"));

    // A new session over the new client, and a line each way.
    QVERIFY2(p.openSession(&error), qPrintable(error));
    QVERIFY2(say(alice, QStringLiteral("welcome back"), &error), qPrintable(error));
    QVERIFY(waitFor(
        [&] { return transcript(bob).endsWith(QStringLiteral("alice> welcome back \n")); }));
    QVERIFY2(say(bob, QStringLiteral("thanks"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return transcript(alice).endsWith(QStringLiteral("bob> thanks \n")); }));
    // bob's log holds every line, also the one that never left.
    QCOMPARE(logKinds(bob),
             (QStringList{started.arg(QStringLiteral("alice")), QStringLiteral("bob>hello?"), ended,
                          started.arg(QStringLiteral("alice")),
                          QStringLiteral("alice>welcome back"), QStringLiteral("bob>thanks")}));
    QCOMPARE(
        logKinds(alice),
        (QStringList{started.arg(QStringLiteral("bob")), ended, started.arg(QStringLiteral("bob")),
                     QStringLiteral("alice>welcome back"), QStringLiteral("bob>thanks")}));
}

// bob's gridwick-irc is killed and a new one started, quickly enough that alice's client (which
// asks about bob only every ten minutes here) sees no departure. bob's game links to the new
// one with its next line and sends its door first, so the new client watches alice: when her
// gridwick-irc goes, bob's session ends as it would have with the old one.
void TstTwoGamesFaults::restartedCompanionWatchesThePartner()
{
    TwoPlayers p;
    p.alice.ircOptions += {QStringLiteral("--watch-interval-ms"), QStringLiteral("600000")};
    p.bob.ircOptions += kQuickIrc;
    QString error;
    QVERIFY2(p.start(&error) && p.openSession(&error), qPrintable(error));
    QVERIFY(waitFor(
        [&] { return p.alice.irc.errText().contains(said(QStringLiteral("bob is on IRC"))); }));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    const QString aliceChat = transcript(alice);
    const QString bobChat = transcript(bob);

    p.bob.irc.process().kill();
    QVERIFY(p.bob.irc.process().waitForFinished(testsupport::kLongWait));
    QVERIFY2(p.bob.replaceIrc(p.server.address(), &error), qPrintable(error));
    QVERIFY(waitFor(
        [&] { return p.bob.irc.errCount(said(QStringLiteral("registered as bob"))) == 2; }));

    // The next line links to the new client, the door ahead of it.
    QVERIFY2(say(bob, QStringLiteral("back"), &error), qPrintable(error));
    QVERIFY(
        waitFor([&] { return transcript(alice) == aliceChat + QStringLiteral("bob> back \n"); }));
    QVERIFY2(
        waitFor([&] { return p.bob.irc.errCount(said(QStringLiteral("alice is on IRC"))) == 2; }),
        qPrintable(p.bob.irc.errText()));
    QCOMPARE(alice.session(), openWith(QStringLiteral("bob"), QStringLiteral("alice")));

    // alice's IRC client goes: bob's new one sees her leave and ends his session.
    p.alice.irc.process().kill();
    QVERIFY(p.alice.irc.process().waitForFinished(testsupport::kLongWait));
    QVERIFY2(waitFor([&] {
                 return transcript(bob) == bobChat + QStringLiteral("bob>back \n") +
                                               QStringLiteral("alice Has Ended your session ...\n");
             }),
             qPrintable(transcript(bob) + p.bob.irc.errText()));
    QCOMPARE(sessionMenus(bob), kIdleMenus);
    QCOMPARE(bob.session(), (SessionView{false, QString(), QStringLiteral("bob"), 0, 0}));
    // (Its stderr may reach us after the game's answer.)
    QVERIFY(waitFor(
        [&] { return p.bob.irc.errText().contains(said(QStringLiteral("alice has left IRC"))); }));
}

// bob's game dies mid-session. alice's goes on; bob's gridwick-irc stays on IRC, has no game
// to deliver into and says so for every message. alice is told nothing: her session stays
// open (the game has no time-out of its own) until she ends it.
void TstTwoGamesFaults::gameKilled()
{
    TwoPlayers p;
    QString error;
    QVERIFY2(startSession(p, &error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    const QString aliceChat = transcript(alice);

    p.bob.game.kill();
    QVERIFY(!p.bob.game.isRunning());

    const QRegularExpression notDelivered(QStringLiteral(
        "(^|\n)gridwick-irc: buffer [1-4]: the game is not running \\(Grw32\\|BOARD: "
        "[^\n]+\\)\n"));
    const qsizetype before = p.bob.irc.errText().count(notDelivered);
    QVERIFY2(say(alice, QStringLiteral("are you there?"), &error), qPrintable(error));
    QVERIFY(waitFor([&] {
        return transcript(alice) == aliceChat + QStringLiteral("alice>are you there? \n");
    }));
    QVERIFY2(waitFor([&] { return p.bob.irc.errText().count(notDelivered) == before + 1; }),
             qPrintable(p.bob.irc.errText()));

    // Two more answers about bob after that: his nick is still on IRC, nothing ended.
    const int answers = isonAnswersNaming(p.alice, QStringLiteral("bob"));
    QVERIFY(
        waitFor([&] { return isonAnswersNaming(p.alice, QStringLiteral("bob")) >= answers + 2; }));
    QVERIFY(p.bob.irc.isRunning());
    QVERIFY(!p.alice.irc.errText().contains(QStringLiteral("has left IRC")));
    QCOMPARE(alice.session(), openWith(QStringLiteral("bob"), QStringLiteral("alice")));
    QCOMPARE(transcript(alice), aliceChat + QStringLiteral("alice>are you there? \n"));

    // She ends it herself; the ENDS meets the same closed door on bob's side.
    QVERIFY2(alice.click(QStringLiteral("MNU_ENDSESSION"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return sessionMenus(alice) == kIdleMenus; }));
    QVERIFY2(waitFor([&] { return p.bob.irc.errText().count(notDelivered) == before + 2; }),
             qPrintable(p.bob.irc.errText()));
    QVERIFY(alice.isRunning());
}

GRIDWICK_TEST_GUILESS_MAIN(TstTwoGamesFaults)
#include "tst_two_games_faults.moc"
