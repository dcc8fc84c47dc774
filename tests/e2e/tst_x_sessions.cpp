// Two real games through their windows, each on an X server of its own, over ngircd: a request
// denied, asked again and accepted, chat both ways, End Session and Done; then both logs and
// both settings files byte for byte.

#include "support/test_main.h"
#include "x_side.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using testsupport::XPair;
using testsupport::XSide;

namespace {

// What CHATLOG shows, copied from the window: one line per transcript line.
QString lines(const QStringList &all)
{
    QString text;
    for (const QString &line : all)
        text += line + u'\n';
    return text;
}

bool transcriptIs(XSide &player, const QString &expected, QString *last)
{
    return xdrive::waitUntil([&] {
        *last = player.transcript();
        return *last == expected;
    });
}

} // namespace

class TstXSessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void denyThenAcceptChatEndAndDone();
};

void TstXSessions::initTestCase()
{
    if (const QString why = XPair::missing(testsupport::IrcServerFixture::Kind::Ngircd);
        !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstXSessions::denyThenAcceptChatEndAndDone()
{
    XPair p;
    QString error;
    QVERIFY2(p.start(&error), qPrintable(error));
    XSide &alice = p.alice;
    XSide &bob = p.bob;
    // Both started in empty folders: the defaults are written, nothing is logged yet.
    QCOMPARE(alice.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    QCOMPARE(bob.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    QVERIFY(!QFile::exists(QDir(alice.player.folder()).filePath(u"GRWLOG.TXT"_s)));
    // Both main windows stand at the same place, the defaults keep them on top.
    const QRect aliceMain = alice.x.geometry(alice.mainWindow());
    QCOMPARE(aliceMain.size(), QSize(456, 198)); // 6840x2970 twips
    QCOMPARE(bob.x.geometry(bob.mainWindow()), aliceMain);
    for (XSide *player : {&alice, &bob}) {
        QVERIFY(xdrive::waitUntil([&] {
            return player->x.property(player->mainWindow(), u"_NET_WM_STATE"_s)
                .contains(u"_NET_WM_STATE_ABOVE"_s);
        }));
    }

    // alice asks (the blanks around the nick are trimmed), bob denies.
    QVERIFY2(testsupport::requestSession(alice, bob, u"  bob "_s, &error), qPrintable(error));
    // frmASK at 2955,2820, the main window at 1515,1905, both with the same frame.
    const QString ask = bob.waitWindow(u"Requesting Session"_s);
    QVERIFY(bob.managed(ask));
    const QRect asked = bob.x.geometry(ask);
    QCOMPARE(asked.size(), QSize(266, 93)); // 3990x1395 twips
    QCOMPARE(asked.topLeft() - aliceMain.topLeft(), QPoint(197 - 101, 188 - 127));
    QVERIFY(xdrive::waitUntil([&] {
        return bob.x.property(ask, u"_NET_WM_STATE"_s).contains(u"_NET_WM_STATE_ABOVE"_s);
    }));
    QVERIFY2(testsupport::answerRequest(bob, false, &error), qPrintable(error));
    QString shown;
    QVERIFY2(transcriptIs(alice,
                          lines({u"Requesting Session With: bob"_s,
                                 u"bob Has Denied you request to begin a session ..."_s}),
                          &shown),
             qPrintable(shown));

    // Asked again, bob accepts: both logs get their session start line.
    QVERIFY2(testsupport::requestSession(alice, bob, u"bob"_s, &error), qPrintable(error));
    QVERIFY2(testsupport::answerRequest(bob, true, &error), qPrintable(error));
    QVERIFY(alice.waitLogLines(1));
    QVERIFY(bob.waitLogLines(1));
    QVERIFY2(transcriptIs(
                 alice,
                 lines({u"Requesting Session With: bob"_s, u"Session Request Accepted By: bob"_s}),
                 &shown),
             qPrintable(shown));
    QVERIFY2(transcriptIs(bob, lines({u"Starting Session With: alice "_s}), &shown),
             qPrintable(shown));

    // Chat both ways, blanks and all, and text beyond ASCII.
    const QString fromAlice = u"  two  blanks, and trailing   "_s;
    const QString fromBob = u"grüne Wölfe, café ✓ 日本 "_s;
    const QString blanks = u"   "_s;
    QVERIFY2(testsupport::chat(alice, bob, fromAlice, &error), qPrintable(error));
    // alice has turned to the transcript; bob's line puts her keyboard focus back into
    // CHATSEND, so that what she types next goes there.
    QVERIFY(alice.click(alice.mainWindow(), xdrive::place::kChatLog));
    QVERIFY2(testsupport::chat(bob, alice, fromBob, &error), qPrintable(error));
    QVERIFY2(testsupport::chat(alice, bob, blanks, &error, testsupport::ChatFocus::AsItIs),
             qPrintable(error));
    QVERIFY2(
        transcriptIs(alice,
                     lines({u"Requesting Session With: bob"_s,
                            u"Session Request Accepted By: bob"_s, u"alice>"_s + fromAlice + u' ',
                            u"bob> "_s + fromBob + u' ', u"alice>"_s + blanks + u' '}),
                     &shown),
        qPrintable(shown));
    QVERIFY2(
        transcriptIs(bob,
                     lines({u"Starting Session With: alice "_s, u"alice> "_s + fromAlice + u' ',
                            u"bob>"_s + fromBob + u' ', u"alice> "_s + blanks + u' '}),
                     &shown),
        qPrintable(shown));

    // bob ends the session; alice hears of it.
    QVERIFY(bob.chooseMenu(xdrive::MenuItem::EndSession));
    QVERIFY(bob.waitLogLines(5));
    QVERIFY(alice.waitLogLines(5));
    QVERIFY2(transcriptIs(
                 alice,
                 lines({u"Requesting Session With: bob"_s, u"Session Request Accepted By: bob"_s,
                        u"alice>"_s + fromAlice + u' ', u"bob> "_s + fromBob + u' ',
                        u"alice>"_s + blanks + u' ', u"bob Has Ended your session ..."_s}),
                 &shown),
             qPrintable(shown));
    QVERIFY2(transcriptIs(bob,
                          lines({u"Starting Session With: alice "_s,
                                 u"alice> "_s + fromAlice + u' ', u"bob>"_s + fromBob + u' ',
                                 u"alice> "_s + blanks + u' ', u" Session With: alice closed."_s}),
                          &shown),
             qPrintable(shown));

    // View Log shows the file as it stands, a line break before each line.
    QVERIFY(alice.chooseMenu(xdrive::MenuItem::ViewLog));
    const QString viewer = alice.waitWindow(xdrive::title::kLog);
    QVERIFY(!viewer.isEmpty());
    const QString viewed = u'\n' + alice.player.logLines().join(u'\n');
    QCOMPARE(alice.player.logLines().size(), 5);
    QVERIFY2(xdrive::waitUntil([&] {
                 shown = alice.copyText(viewer, QRect(0, 0, 6615, 4095));
                 return shown == viewed;
             }),
             qPrintable(shown));
    QVERIFY(alice.x.closeWindow(viewer));
    QVERIFY(alice.x.waitForWindowGone(viewer));

    // Done from idle on both sides: no ENDS, no log line, the settings saved.
    QVERIFY2(alice.done(&error), qPrintable(error));
    QVERIFY2(bob.done(&error), qPrintable(error));
    QCOMPARE(alice.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    QCOMPARE(bob.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    const QStringList aliceLog = {u"Session Started With bob At: {D}"_s, u"alice>"_s + fromAlice,
                                  u"bob>"_s + fromBob, u"alice>"_s + blanks,
                                  u"Session Ended At: {D}"_s};
    const QStringList bobLog = {u"Session Started With alice At: {D}"_s, u"alice>"_s + fromAlice,
                                u"bob>"_s + fromBob, u"alice>"_s + blanks,
                                u"Session Ended At: {D}"_s};
    const QString aliceDiff = testsupport::compareLog(alice.file(u"GRWLOG.TXT"_s), aliceLog);
    QVERIFY2(aliceDiff.isEmpty(), qPrintable(aliceDiff));
    const QString bobDiff = testsupport::compareLog(bob.file(u"GRWLOG.TXT"_s), bobLog);
    QVERIFY2(bobDiff.isEmpty(), qPrintable(bobDiff));
}

GRIDWICK_TEST_MAIN(TstXSessions)
#include "tst_x_sessions.moc"
