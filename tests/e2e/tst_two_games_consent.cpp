// Strangers on IRC against a real game: alice and bob are real games, each beside its own
// gridwick-irc, over a real ngircd on loopback; mallory is a bare IRC client on a plain socket
// that sends exactly the CTCP lines a hostile user would. Whatever mallory sends, nothing
// changes in alice's game without her consent. To see that something did not happen, each
// test waits for the ignored message to sit in one of alice's receive buffers (the game keeps
// an ignored message there), or for a later event that must come after it.

#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QtTest>

using testsupport::boardView;
using testsupport::DrivenGame;
using testsupport::kIdleMenus;
using testsupport::kSessionMenus;
using testsupport::logKinds;
using testsupport::RawIrcClient;
using testsupport::sessionMenus;
using testsupport::SessionView;
using testsupport::transcript;
using testsupport::TwoPlayers;
using testsupport::waitFor;

namespace {

const QString kAlice = QStringLiteral("alice");
const QString kBob = QStringLiteral("bob");
const QString kMallory = QStringLiteral("mallory");

// mallory's message to nick: its key's request, then its data's.
void send(RawIrcClient &from, const QString &to, const QString &key, const QString &data)
{
    from.sendLine("PRIVMSG " + to.toUtf8() + " :\x01GRK " + key.toUtf8() + '\x01');
    from.sendLine("PRIVMSG " + to.toUtf8() + " :\x01GRD " + data.toUtf8() + '\x01');
}

// One of the game's receive buffers holds exactly this message: it was ignored.
bool holds(DrivenGame &game, const QStringList &message)
{
    return waitFor([&] {
        for (int n = 1; n <= 4; ++n) {
            if (game.buffer(n) == message)
                return true;
        }
        return false;
    });
}

} // namespace

class TstTwoGamesConsent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString why = TwoPlayers::missing(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void noSessionWithoutConsent();
    void aStrangersNickIsRefused();
    void aRequestWhileOursIsOutTakesNothingOver();
    void aPeersMovesCountOnlyOnItsTurnIntoFreeCells();

private:
    bool start(TwoPlayers &p, RawIrcClient &mallory, QString *error)
    {
        return p.start(error) && mallory.connectAndRegister(p.server.port(), error);
    }
};

// mallory asks alice for a session and accepts it herself: alice's box for her is open, and
// nothing else happens until alice presses something.
void TstTwoGamesConsent::noSessionWithoutConsent()
{
    TwoPlayers p;
    RawIrcClient mallory(kMallory);
    QString error;
    QVERIFY2(start(p, mallory, &error), qPrintable(error));
    DrivenGame &alice = p.alice.game;

    send(mallory, kAlice, QStringLiteral("REQUESTS"), kMallory);
    QVERIFY(waitFor([&] { return alice.windowVisible(QStringLiteral("frmASK")); }));
    QCOMPARE(alice.text(QStringLiteral("frmASK.ASK")), kMallory);
    // One at a time: an ignored message frees its buffer, so the next one goes into the same
    // buffer and would overwrite it before we could see it there.
    send(mallory, kAlice, QStringLiteral("ACCEPTS"), kMallory);
    QVERIFY(holds(alice, {kMallory, QStringLiteral("ACCEPTS"), kMallory}));
    send(mallory, kAlice, QStringLiteral("GAME"), QStringLiteral("START"));
    QVERIFY(holds(alice, {kMallory, QStringLiteral("GAME"), QStringLiteral("START")}));
    QCOMPARE(alice.session(), (SessionView{false, kMallory, kAlice, 0, 0}));
    QCOMPARE(sessionMenus(alice), kIdleMenus);
    QCOMPARE(transcript(alice), QString());
    QCOMPARE(logKinds(alice), QStringList());
    QCOMPARE(boardView(alice), QStringLiteral("......... wait"));
    QVERIFY(alice.windowVisible(QStringLiteral("frmASK")));

    // Her line while alice decides is shown; her ENDS withdraws the request and ends no
    // session in the log; the box stays open.
    send(mallory, kAlice, QStringLiteral("MESSAGE"), QStringLiteral("pick me"));
    send(mallory, kAlice, QStringLiteral("ENDS"), kMallory);
    QVERIFY(waitFor([&] {
        return transcript(alice) ==
               QStringLiteral("mallory> pick me \nmallory Has Ended your session ...\n");
    }));
    QCOMPARE(logKinds(alice), QStringList{QStringLiteral("mallory>pick me")});
    QVERIFY(alice.windowVisible(QStringLiteral("frmASK")));
    QCOMPARE(alice.session(), (SessionView{false, QString(), kAlice, 0, 0}));
    mallory.quit();
}

// mallory sends the pair the game would take as its own nick: alice's gridwick-irc refuses
// it, and alice's requests still carry her own nick, so bob's game takes them.
void TstTwoGamesConsent::aStrangersNickIsRefused()
{
    TwoPlayers p;
    RawIrcClient mallory(kMallory);
    QString error;
    QVERIFY2(start(p, mallory, &error), qPrintable(error));
    DrivenGame &alice = p.alice.game;

    send(mallory, kAlice, QStringLiteral("NICK"), kMallory);
    QVERIFY(waitFor([&] {
        return p.alice.irc.errText().contains(QStringLiteral(
            "gridwick-irc: key NICK from mallory refused: only this IRC client tells the game "
            "its nick\n"));
    }));
    QCOMPARE(alice.session().ownNick, kAlice);
    QVERIFY2(p.openSession(&error), qPrintable(error));
    QCOMPARE(p.bob.game.session(), (SessionView{true, kAlice, kBob, 0, 0}));
    mallory.quit();
}

// While alice's request to bob waits for his answer, mallory's request opens no box and takes
// PeerNick nowhere: bob's acceptance opens the session on both sides, and alice's End Session
// reaches bob.
void TstTwoGamesConsent::aRequestWhileOursIsOutTakesNothingOver()
{
    TwoPlayers p;
    RawIrcClient mallory(kMallory);
    QString error;
    QVERIFY2(start(p, mallory, &error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;

    QVERIFY2(testsupport::askForSession(alice, kBob, &error), qPrintable(error));
    QVERIFY(waitFor([&] { return bob.windowVisible(QStringLiteral("frmASK")); }));
    send(mallory, kAlice, QStringLiteral("REQUESTS"), kMallory);
    QVERIFY(holds(alice, {kMallory, QStringLiteral("REQUESTS"), kMallory}));
    QVERIFY(!alice.windowVisible(QStringLiteral("frmASK")));
    QCOMPARE(alice.session(), (SessionView{false, kBob, kAlice, 0, 0}));
    QCOMPARE(sessionMenus(alice), kSessionMenus);

    QVERIFY2(bob.click(QStringLiteral("frmASK.btnOK"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return alice.session() == SessionView{true, kBob, kAlice, 0, 0}; }));
    QCOMPARE(bob.session(), (SessionView{true, kAlice, kBob, 0, 0}));
    QVERIFY2(alice.click(QStringLiteral("MNU_ENDSESSION"), &error), qPrintable(error));
    QVERIFY(waitFor([&] {
        return transcript(bob).endsWith(QStringLiteral("alice Has Ended your session ...\n"));
    }));
    QCOMPARE(sessionMenus(bob), kIdleMenus);
    mallory.quit();
}

// mallory as alice's partner, sending moves no honest game sends: three in a row with no
// START, one into alice's cell, one out of turn. None counts; the legal ones that follow do.
void TstTwoGamesConsent::aPeersMovesCountOnlyOnItsTurnIntoFreeCells()
{
    TwoPlayers p;
    RawIrcClient mallory(kMallory);
    QString error;
    QVERIFY2(start(p, mallory, &error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    const QString game = QStringLiteral("GAME");

    QVERIFY2(testsupport::askForSession(alice, kMallory, &error), qPrintable(error));
    QVERIFY(mallory.waitForLine(
        [](const QByteArray &line) { return line.contains("\x01GRD alice\x01"); },
        testsupport::kLongWait));
    send(mallory, kAlice, QStringLiteral("ACCEPTS"), kMallory);
    QVERIFY(waitFor([&] { return alice.session().open; }));

    for (const QString &cell :
         {QStringLiteral("TSL"), QStringLiteral("TSC"), QStringLiteral("TSR")})
        send(mallory, kAlice, game, cell);
    QVERIFY(holds(alice, {kMallory, game, QStringLiteral("TSR")}));
    QCOMPARE(boardView(alice), QStringLiteral("......... wait"));
    QVERIFY(alice.messageBoxes().isEmpty());
    QCOMPARE(alice.session().peerWins, 0);

    // A game: mallory starts it, alice moves, then mallory aims at alice's cell, and after
    // her one legal move tries another out of turn.
    send(mallory, kAlice, game, QStringLiteral("START"));
    QVERIFY(waitFor([&] { return boardView(alice) == QStringLiteral("......... turn"); }));
    QVERIFY2(alice.click(QStringLiteral("MSC"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return boardView(alice) == QStringLiteral("....X.... wait"); }));
    send(mallory, kAlice, game, QStringLiteral("MSC"));
    QVERIFY(holds(alice, {kMallory, game, QStringLiteral("MSC")}));
    QCOMPARE(boardView(alice), QStringLiteral("....X.... wait"));
    send(mallory, kAlice, game, QStringLiteral("TSL"));
    QVERIFY(waitFor([&] { return boardView(alice) == QStringLiteral("O...X.... turn"); }));
    send(mallory, kAlice, game, QStringLiteral("BSR"));
    QVERIFY(holds(alice, {kMallory, game, QStringLiteral("BSR")}));
    QCOMPARE(boardView(alice), QStringLiteral("O...X.... turn"));
    QVERIFY(alice.messageBoxes().isEmpty());
    mallory.quit();
}

GRIDWICK_TEST_GUILESS_MAIN(TstTwoGamesConsent)
#include "tst_two_games_consent.moc"
