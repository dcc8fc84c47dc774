// The driven game and its control channel on their own, before two of them meet over IRC:
// one game in a login scope with (later) a gridwick-irc that never reaches a server, which
// still serves its command topic and answers the nick query.

#include "app/settings.h"
#include "support/driven_game.h"
#include "support/test_main.h"

#include <QtTest>

using testsupport::DrivenGame;
using testsupport::waitFor;

class TstDrivenGame : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void controlChannelThroughStartupAndMenus();
};

void TstDrivenGame::controlChannelThroughStartupAndMenus()
{
    testsupport::LinkScope scope;
    DrivenGame game(scope);
    QString error;
    QVERIFY2(game.start(&error), qPrintable(error));
    QVERIFY(waitFor([&] { return game.windowVisible(QStringLiteral("frmDDES")); }));
    QCOMPARE(game.text(QStringLiteral("txtDDES")), QStringLiteral("mIRC"));
    QCOMPARE(game.text(QStringLiteral("frmDDES")), QStringLiteral("Start Up"));
    QVERIFY(!game.exists(QStringLiteral("frmREQ")));
    QVERIFY(!game.ask(QStringLiteral("enabled nothingOfThatName"), &error));
    QVERIFY2(error.contains(QStringLiteral("no object named nothingOfThatName")),
             qPrintable(error));
    QVERIFY(!game.command(QStringLiteral("wave frmDDES"), &error));
    // The main window is not shown yet: nothing on it takes a click.
    QVERIFY(!game.click(QStringLiteral("CHATSEND"), &error));

    // No IRC client yet: OK opens the failure box, a modal loop inside the click; the channel
    // goes on answering meanwhile.
    QVERIFY2(game.click(QStringLiteral("frmDDES.btnOK"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return !game.messageBoxes().isEmpty(); }));
    const testsupport::WindowInfo box = game.messageBoxes().first();
    QCOMPARE(box.title, QStringLiteral("DDE Server Does Not Exist"));
    QCOMPARE(box.text, QStringLiteral("DDE Server Does Not Exist ..."));
    QVERIFY(box.modal);
    QVERIFY(game.windowVisible(QStringLiteral("frmDDES")));
    QVERIFY(!game.dismiss(QStringLiteral("Some Other Title"), &error));
    QVERIFY2(game.dismiss(QString(), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return game.messageBoxes().isEmpty(); }));
    QVERIFY(game.windowVisible(QStringLiteral("frmDDES")));

    // An IRC client that never reaches a server still links.
    testsupport::CompanionProcess irc(scope);
    irc.start({QStringLiteral("--server"), QStringLiteral("127.0.0.1:1"), QStringLiteral("--nick"),
               QStringLiteral("carol")});
    QVERIFY(
        waitFor([&] { return irc.errText().contains(QStringLiteral("serving mIRC|command")); }));
    QVERIFY2(game.type(QStringLiteral("frmDDES.txtDDES"), QStringLiteral(" mIRC "), &error),
             qPrintable(error));
    QVERIFY(
        waitFor([&] { return game.text(QStringLiteral("txtDDES")) == QStringLiteral(" mIRC "); }));
    QVERIFY2(game.click(QStringLiteral("frmDDES.btnOK"), &error), qPrintable(error));
    QVERIFY(waitFor([&] {
        return game.windowVisible(QStringLiteral("frmMAIN")) &&
               !game.windowVisible(QStringLiteral("frmDDES"));
    }));
    QVERIFY(game.messageBoxes().isEmpty());

    // Typed text arrives exactly, blanks kept; a disabled menu item cannot be clicked.
    QVERIFY(game.type(QStringLiteral("CHATSEND"), QStringLiteral("  two  blanks ")));
    QVERIFY(waitFor(
        [&] { return game.text(QStringLiteral("CHATSEND")) == QStringLiteral("  two  blanks "); }));
    QVERIFY(game.key(QStringLiteral("CHATSEND"), QStringLiteral("Backspace")));
    QTRY_COMPARE_WITH_TIMEOUT(game.text(QStringLiteral("CHATSEND")),
                              QStringLiteral("  two  blanks"), testsupport::kLongWait);
    QVERIFY(!game.key(QStringLiteral("CHATSEND"), QStringLiteral("NoSuchKey"), &error));
    QVERIFY(!game.enabled(QStringLiteral("MNU_ENDSESSION")));
    QVERIFY(!game.click(QStringLiteral("MNU_ENDSESSION"), &error));
    QVERIFY2(error.contains(QStringLiteral("disabled")), qPrintable(error));
    // Until a game starts the board takes no clicks.
    QVERIFY(!game.click(QStringLiteral("MSC"), &error));
    QVERIFY2(error.contains(QStringLiteral("disabled")), qPrintable(error));

    // Two dialogs at once, each with a btnOK: a bare name no longer picks one out. A request
    // poked straight into the receive buffers opens frmASK, and New Session frmREQ over it.
    gwlink::LinkClient board(scope.linkNamespace());
    QVERIFY2(board.open(QStringLiteral("Grw32"), QStringLiteral("BOARD"), &error),
             qPrintable(error));
    QVERIFY(board.poke(QStringLiteral("NICK2"), QStringLiteral("dave")));
    QVERIFY(board.poke(QStringLiteral("KEY2"), QStringLiteral("REQUESTS")));
    QVERIFY(board.poke(QStringLiteral("DATA2"), QStringLiteral("dave")));
    QVERIFY(waitFor([&] { return game.windowVisible(QStringLiteral("frmASK")); }));
    QCOMPARE(game.text(QStringLiteral("btnOK")), QStringLiteral("OK"));
    QVERIFY(game.click(QStringLiteral("MNU_NEWSESSION")));
    QVERIFY(waitFor([&] { return game.windowVisible(QStringLiteral("frmREQ")); }));
    QVERIFY(!game.ask(QStringLiteral("text btnOK"), &error));
    QVERIFY2(error.contains(QStringLiteral("names 2 objects")), qPrintable(error));
    QCOMPARE(game.text(QStringLiteral("frmASK.ASK")), QStringLiteral("dave"));
    QVERIFY2(game.click(QStringLiteral("frmREQ.btnCANCEL"), &error), qPrintable(error));
    QVERIFY(waitFor([&] { return !game.windowVisible(QStringLiteral("frmREQ")); }));
    QVERIFY(game.windowVisible(QStringLiteral("frmASK")));

    // A menu item's click runs its handler: the defaults put the window on top.
    QVERIFY(game.checked(QStringLiteral("MNU_ONTOP")));
    QVERIFY(game.click(QStringLiteral("MNU_ONTOP")));
    QVERIFY(waitFor([&] { return !game.checked(QStringLiteral("MNU_ONTOP")); }));
    QVERIFY2(game.click(QStringLiteral("MNU_EXIT"), &error), qPrintable(error));
    QCOMPARE(game.waitForExit(), 0);
    Settings expected;
    expected.AlwaysOnTop = 0;
    QCOMPARE(game.readFile(kSettingsFile), formatSettings(expected));
    // Every command the game acted on, in order, on its stderr.
    const QString out = game.output();
    const qsizetype onTop = out.indexOf(QStringLiteral("gridwick-driven: click MNU_ONTOP\n"));
    QVERIFY2(onTop >= 0 && out.indexOf(QStringLiteral("gridwick-driven: click MNU_EXIT\n")) > onTop,
             qPrintable(out));
    QCOMPARE(irc.stop(), 0);
}

GRIDWICK_TEST_GUILESS_MAIN(TstDrivenGame)
#include "tst_driven_game.moc"
