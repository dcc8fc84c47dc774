// Two real games over a real ngircd, one player on irssi with its script, the other on HexChat
// with its plugin: no gridwick-irc anywhere. alice (irssi) asks bob (HexChat) for a session, bob
// accepts, bob wins a game, and they chat both ways. Both run as an ordinary user (HexChat
// stops at a box as root, and the link checks that the game and its IRC client share a uid).

#include "hexchat_side.h"
#include "irssi_side.h"
#include "support/client_checks.h"
#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QtTest>

using testsupport::DrivenGame;
using testsupport::HexchatSide;
using testsupport::IrcServerFixture;
using testsupport::IrssiSide;
using testsupport::kCells;
using testsupport::SessionView;
using testsupport::waitFor;

namespace {

// The one box a side shows, as "title|text"; "" when none.
QString box(DrivenGame &game)
{
    QStringList out;
    for (const testsupport::WindowInfo &w : game.messageBoxes())
        out << w.title + QLatin1Char('|') + w.text;
    return out.join(QLatin1Char(';'));
}

bool clickThroughStartup(DrivenGame &game, QString *error)
{
    if (!waitFor([&] { return game.windowVisible(QStringLiteral("frmDDES")); })) {
        *error = QStringLiteral("no start-up dialog\n") + game.output();
        return false;
    }
    if (!game.click(QStringLiteral("frmDDES.btnOK"), error))
        return false;
    if (waitFor([&] {
            return game.windowVisible(QStringLiteral("frmMAIN")) &&
                   !game.windowVisible(QStringLiteral("frmDDES"));
        }))
        return true;
    *error = QStringLiteral("the main window did not appear: ") + box(game) + game.output();
    return false;
}

} // namespace

class TstIrssiHexchatGame : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sessionGameAndChat();
};

void TstIrssiHexchatGame::initTestCase()
{
    for (const QString &why : {IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd),
                               IrssiSide::missing(), HexchatSide::missing()}) {
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }
    QVERIFY2(!testsupport::isRoot(), "runAsOrdinaryUser() left the test running as root");
}

void TstIrssiHexchatGame::sessionGameAndChat()
{
    IrcServerFixture server(IrcServerFixture::Kind::Ngircd);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));

    IrssiSide::Options irssiOptions;
    irssiOptions.nick = QStringLiteral("alice");
    irssiOptions.standinGame = false;
    IrssiSide aliceIrc(irssiOptions);
    HexchatSide::Options hexchatOptions;
    hexchatOptions.standinGame = false;
    HexchatSide bobIrc(hexchatOptions);
    QVERIFY2(aliceIrc.start(server.port(), &error), qPrintable(error));
    QVERIFY2(bobIrc.start(server.port(), &error), qPrintable(error));
    // Each client serves the game's command topic in its own login scope: the games link there.
    const QString aliceTopic = aliceIrc.scope.runtimeDir() + QStringLiteral("/gridwick-link/mirc");
    const QString bobTopic = bobIrc.scope.runtimeDir() + QStringLiteral("/gridwick-link/mirc");
    QVERIFY(waitFor([&] { return QFileInfo::exists(aliceTopic) && QFileInfo::exists(bobTopic); }));

    DrivenGame alice(aliceIrc.scope);
    DrivenGame bob(bobIrc.scope);
    QVERIFY2(alice.start(&error), qPrintable(error));
    QVERIFY2(bob.start(&error), qPrintable(error));
    QVERIFY2(clickThroughStartup(alice, &error), qPrintable(error));
    QVERIFY2(clickThroughStartup(bob, &error), qPrintable(error));
    // Each game learns its nick from its own client once that has registered.
    QVERIFY2(waitFor([&] { return alice.session().ownNick == QLatin1String("alice"); }),
             qPrintable(alice.session().ownNick));
    QVERIFY2(waitFor([&] { return bob.session().ownNick == QLatin1String("bob"); }),
             qPrintable(bob.session().ownNick));

    // alice asks bob; bob's HexChat says so in one line, his game opens its request box.
    QVERIFY2(testsupport::askForSession(alice, QStringLiteral("bob"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return bob.windowVisible(QStringLiteral("frmASK")); }));
    QCOMPARE(bob.text(QStringLiteral("frmASK.ASK")), QStringLiteral("alice"));
    QVERIFY(bobIrc.waitForLog(QStringLiteral("gridwick: alice asks for a game session"), 30000));
    QVERIFY2(bob.click(QStringLiteral("frmASK.btnOK"), &error), qPrintable(error));
    const SessionView aliceOpen{true, QStringLiteral("bob"), QStringLiteral("alice"), 0, 0};
    const SessionView bobOpen{true, QStringLiteral("alice"), QStringLiteral("bob"), 0, 0};
    QVERIFY(waitFor([&] { return alice.session() == aliceOpen && bob.session() == bobOpen; }));

    // alice chooses New Game; bob, who moves first as "X", wins by the top row.
    QVERIFY2(alice.click(QStringLiteral("MNU_NEWGAME"), &error), qPrintable(error));
    const QString empty = QStringLiteral(".........");
    QVERIFY2(
        waitFor([&] { return testsupport::boardView(bob) == empty + QStringLiteral(" turn"); }),
        qPrintable(testsupport::boardView(bob)));
    const QList<std::pair<DrivenGame *, int>> moves = {
        {&bob, 0}, {&alice, 4}, {&bob, 1}, {&alice, 7}};
    const QStringList marks = {QStringLiteral("X........"), QStringLiteral("X...O...."),
                               QStringLiteral("XX..O...."), QStringLiteral("XX..O..O.")};
    for (qsizetype i = 0; i < moves.size(); ++i) {
        DrivenGame &mover = *moves[i].first;
        DrivenGame &other = &mover == &bob ? alice : bob;
        QVERIFY2(mover.click(kCells[moves[i].second], &error), qPrintable(error));
        QVERIFY2(waitFor([&] {
                     return testsupport::boardView(other) == marks[i] + QStringLiteral(" turn");
                 }),
                 qPrintable(testsupport::boardView(other)));
        QCOMPARE(testsupport::boardView(mover), marks[i] + QStringLiteral(" wait"));
    }
    QVERIFY2(bob.click(kCells[2], &error), qPrintable(error));
    QVERIFY(waitFor([&] { return !box(bob).isEmpty() && !box(alice).isEmpty(); }));
    QCOMPARE(box(bob), QStringLiteral("Score:|You Won!!!\r\nbob: 1 alice: 0"));
    QCOMPARE(box(alice), QStringLiteral("Score:|You Lost\r\nalice: 0 bob: 1"));
    QVERIFY2(bob.dismiss(QStringLiteral("Score:"), &error), qPrintable(error));
    QVERIFY2(alice.dismiss(QStringLiteral("Score:"), &error), qPrintable(error));
    QCOMPARE(alice.session(),
             (SessionView{true, QStringLiteral("bob"), QStringLiteral("alice"), 0, 1}));
    QCOMPARE(bob.session(),
             (SessionView{true, QStringLiteral("alice"), QStringLiteral("bob"), 1, 0}));

    // Chat both ways, UTF-8 and blanks as typed.
    const QString fromAlice = QStringLiteral("well played, Grüße 🎲");
    const QString fromBob = QStringLiteral("  thanks — again?  ");
    QVERIFY2(testsupport::say(alice, fromAlice, &error), qPrintable(error));
    QVERIFY2(waitFor([&] { return testsupport::transcript(bob).contains(fromAlice); }),
             qPrintable(testsupport::transcript(bob)));
    QVERIFY2(testsupport::say(bob, fromBob, &error), qPrintable(error));
    QVERIFY2(waitFor([&] { return testsupport::transcript(alice).contains(fromBob); }),
             qPrintable(testsupport::transcript(alice)));
    QVERIFY(testsupport::logKinds(bob).contains(QStringLiteral("alice>") + fromAlice));
    QVERIFY(testsupport::logKinds(alice).contains(QStringLiteral("bob>") + fromBob));

    // Neither client showed any of it but its script's own lines.
    for (const QString &shown :
         {testsupport::clientchecks::clientsOwn(aliceIrc.screen() + aliceIrc.logs()),
          testsupport::clientchecks::clientsOwn(bobIrc.logs())}) {
        for (const QString &word :
             {QStringLiteral("GRK"), QStringLiteral("GRD"), QStringLiteral("CTCP"),
              QStringLiteral("well played"), QStringLiteral("again?")})
            QVERIFY2(!shown.contains(word), qPrintable(word));
    }
}

int main(int argc, char *argv[])
{
    testsupport::runAsOrdinaryUser(argc, argv);
    testsupport::enterPrivateRuntimeDir();
    QCoreApplication app(argc, argv);
    TstIrssiHexchatGame tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_irssi_hexchat_game.moc"
