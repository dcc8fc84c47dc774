// A shorter run of two real games through their windows over inspircd: a session, a chat line
// each way, one game to a win, the main window closed with its close box in the open session
// (the peer told, nothing saved), Done; then both logs and both settings files.

#include "support/test_main.h"
#include "x_side.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using testsupport::XPair;
using testsupport::XSide;
using Kind = testsupport::IrcServerFixture::Kind;

class TstXInspircd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sessionChatGameAndEnd();
};

void TstXInspircd::initTestCase()
{
    if (const QString why = XPair::missing(Kind::Inspircd); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstXInspircd::sessionChatGameAndEnd()
{
    XPair p(Kind::Inspircd);
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    XSide &alice = p.alice;
    XSide &bob = p.bob;
    QVERIFY2(testsupport::requestSession(bob, alice, u"alice"_s, &error), qPrintable(error));
    QVERIFY2(testsupport::answerRequest(alice, true, &error), qPrintable(error));
    QVERIFY(alice.waitLogLines(1));
    QVERIFY(bob.waitLogLines(1));

    const QString fromBob = u" café, ✓ "_s;
    const QString fromAlice = u"日本  ö"_s;
    QVERIFY2(testsupport::chat(bob, alice, fromBob, &error), qPrintable(error));
    QVERIFY2(testsupport::chat(alice, bob, fromAlice, &error), qPrintable(error));

    // bob starts; alice plays X and takes the left column.
    QVERIFY2(testsupport::newGame(bob, alice, &error), qPrintable(error));
    QVERIFY2(testsupport::move(alice, bob, 0, &error), qPrintable(error)); // TSL
    QVERIFY2(testsupport::move(bob, alice, 4, &error), qPrintable(error)); // MSC
    QVERIFY2(testsupport::move(alice, bob, 3, &error), qPrintable(error)); // MSL
    QVERIFY2(testsupport::move(bob, alice, 8, &error), qPrintable(error)); // BSR
    QVERIFY2(testsupport::finishingMove(alice, bob, 6, u"Score:"_s, u"Score:"_s, &error),
             qPrintable(error)); // BSL

    // alice recolours, then closes her window with its close box in the open session: bob
    // hears the end, both log it, and the colour is not saved on that way out.
    QVERIFY(alice.chooseOption(testsupport::OptionItem::BackColor));
    const QString palette = alice.x.waitForWindow(alice.pid(), u"Color Selection"_s);
    QVERIFY(!palette.isEmpty());
    QVERIFY(alice.click(palette, testsupport::layout::swatch(10)));
    QVERIFY(
        alice.waitPixel(alice.mainWindow(), testsupport::layout::kWindowBackground, 0xffff0000));
    QVERIFY(alice.x.closeWindow(alice.mainWindow()));
    QCOMPARE(alice.player.waitForGameExit(), 0);
    QVERIFY(bob.waitLogLines(4));
    QVERIFY2(bob.done(&error), qPrintable(error));

    QCOMPARE(alice.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    QCOMPARE(bob.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    const QString aliceDiff = testsupport::compareLog(
        alice.file(u"GRWLOG.TXT"_s), {u"Session Started With bob At: {D}"_s, u"bob>"_s + fromBob,
                                      u"alice>"_s + fromAlice, u"Session Ended At: {D}"_s});
    QVERIFY2(aliceDiff.isEmpty(), qPrintable(aliceDiff));
    const QString bobDiff = testsupport::compareLog(
        bob.file(u"GRWLOG.TXT"_s), {u"Session Started With alice At: {D}"_s, u"bob>"_s + fromBob,
                                    u"alice>"_s + fromAlice, u"Session Ended At: {D}"_s});
    QVERIFY2(bobDiff.isEmpty(), qPrintable(bobDiff));
}

GRIDWICK_TEST_MAIN(TstXInspircd)
#include "tst_x_inspircd.moc"
