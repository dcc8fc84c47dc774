// Ctrl+C (SIGINT), a closed terminal (SIGHUP) and a logout (SIGTERM) to a real game: each takes
// the window's closing path, as its close box does, from the main window, from inside a
// modal box, and ends start-up as Cancel does. Two real games over ngircd
// (support/driven_game.h); the game that gets the signal is alice's.

#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QtTest>

#include <csignal>

using testsupport::ctcpMessage;
using testsupport::ctcpSent;
using testsupport::DrivenGame;
using testsupport::GamePlayer;
using testsupport::logKinds;
using testsupport::SessionView;
using testsupport::TwoPlayers;
using testsupport::waitFor;

namespace {

const QString kStartedWithBob = QStringLiteral("Session Started With bob At: ");
const QString kEnded = QStringLiteral("Session Ended At: ");
// Valid but not as the game writes it: any save would change the bytes.
const QByteArray kSettings("0,0,8,3,0,7,12\r\n");

// bob asks alice for a session: with her door closed, her IRC client drops the request.
void checkDoorClosed(TwoPlayers &p)
{
    DrivenGame &bob = p.bob.game;
    QString error;
    QVERIFY2(testsupport::askForSession(bob, QStringLiteral("alice"), &error), qPrintable(error));
    QVERIFY2(waitFor([&] {
                 return p.alice.irc.errText().contains(
                     QStringLiteral("door closed: message REQUESTS from bob not delivered"));
             }),
             qPrintable(p.alice.irc.errText()));
}

} // namespace

class TstGameSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // A session open, the main window in front or a modal box over it: ENDS to the partner,
    // the end line in the log, the door closed, the settings not saved, status 0.
    void signalInASession_data();
    void signalInASession();
    // No session, frmREQ's modal loop running: the door closed, nothing sent to bob.
    void signalWithoutASession();
    // In start-up, in the failure box's nested loop: the program ends as Cancel ends it.
    void signalDuringStartup();
};

void TstGameSignals::initTestCase()
{
    if (const QString why = TwoPlayers::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstGameSignals::signalInASession_data()
{
    QTest::addColumn<int>("signo");
    QTest::addColumn<bool>("boxOpen");
    QTest::newRow("SIGTERM") << SIGTERM << false;
    QTest::newRow("SIGINT") << SIGINT << false;
    QTest::newRow("SIGHUP") << SIGHUP << false;
    QTest::newRow("SIGTERM over the score box") << SIGTERM << true;
}

void TstGameSignals::signalInASession()
{
    QFETCH(int, signo);
    QFETCH(bool, boxOpen);
    TwoPlayers p;
    p.alice.initialSettings = kSettings;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    QVERIFY2(p.openSession(&error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    DrivenGame &bob = p.bob.game;
    if (boxOpen) {
        QVERIFY2(alice.click(QStringLiteral("MNU_SCORE"), &error), qPrintable(error));
        QVERIFY(waitFor([&] { return !alice.messageBoxes().isEmpty(); }));
    }

    QVERIFY(alice.sendSignal(signo));
    QCOMPARE(alice.waitForExit(), 0);
    QCOMPARE(logKinds(alice), (QStringList{kStartedWithBob, kEnded}));
    QCOMPARE(alice.readFile(QStringLiteral("GRW.DAT")), kSettings);
    const SessionView bobIdle{false, QString(), QStringLiteral("bob"), 0, 0};
    QVERIFY(waitFor([&] { return bob.session() == bobIdle; }));
    QVERIFY(bob.text(QStringLiteral("CHATLOG"))
                .endsWith(QStringLiteral("alice Has Ended your session ...\n")));
    // One ENDS, after the request: the closing path ran once.
    const QStringList fromAlice =
        ctcpMessage(QStringLiteral("bob"), QStringLiteral("REQUESTS"), QStringLiteral("alice")) +
        ctcpMessage(QStringLiteral("bob"), QStringLiteral("ENDS"), QStringLiteral("alice"));
    QVERIFY(waitFor([&] { return ctcpSent(p.alice).size() >= fromAlice.size(); }));
    checkDoorClosed(p);
    QCOMPARE(ctcpSent(p.alice), fromAlice);
}

void TstGameSignals::signalWithoutASession()
{
    TwoPlayers p;
    p.alice.initialSettings = kSettings;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    DrivenGame &alice = p.alice.game;
    QVERIFY2(alice.click(QStringLiteral("MNU_NEWSESSION"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return alice.windowVisible(QStringLiteral("frmREQ")); }));

    QVERIFY(alice.sendSignal(SIGTERM));
    QCOMPARE(alice.waitForExit(), 0);
    QCOMPARE(alice.logLines(), QStringList());
    QCOMPARE(alice.readFile(QStringLiteral("GRW.DAT")), kSettings);
    checkDoorClosed(p);
    QCOMPARE(ctcpSent(p.alice), QStringList());
}

void TstGameSignals::signalDuringStartup()
{
    // No IRC client in this scope: OK in the start-up dialog opens the failure box.
    testsupport::LinkScope scope;
    DrivenGame game(scope);
    QString error;
    QVERIFY2(game.start(&error, kSettings), qPrintable(error));
    QVERIFY(waitFor([&] { return game.windowVisible(QStringLiteral("frmDDES")); }));
    QVERIFY2(game.click(QStringLiteral("frmDDES.btnOK"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return !game.messageBoxes().isEmpty(); }));

    QVERIFY(game.sendSignal(SIGINT));
    QCOMPARE(game.waitForExit(), 0);
    QCOMPARE(game.logLines(), QStringList());
    QCOMPARE(game.readFile(QStringLiteral("GRW.DAT")), kSettings);
}

GRIDWICK_TEST_GUILESS_MAIN(TstGameSignals)
#include "tst_game_signals.moc"
