// The real game through its windows on an X server of its own, beside gridwick-irc: two
// colours chosen in palette windows, the board-only layout and always-on-top show at once,
// reach GRW.DAT through Done or Exit, and come back when the game is started again in the
// same folder.

#include "support/test_main.h"
#include "x_side.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using testsupport::XSide;
namespace layout = testsupport::layout;
using testsupport::OptionItem;

namespace {

// The same with the background red (9) and the marks yellow (14).
const QByteArray kRecoloured = " 0             1             9             3             0"
                               "             7             14 \r\n";

constexpr QRgb kRed = 0xffff0000;
constexpr QRgb kYellow = 0xffffff00;

} // namespace

class TstXSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void recolouringSurvivesARestart();
    void boardOnlyAndExitSurviveARestart();
    void notOnTopSurvivesARestart();

private:
    // A server and alice's game up to its main window.
    void startAlice(testsupport::IrcServerFixture &server, XSide &alice);
    // Options > the item, then swatch CLRk of the palette window that opens.
    void pick(XSide &player, OptionItem item, int k);
    // The window's background, the board's, and the banner's text.
    void checkColours(XSide &player, QRgb background, QRgb marks, QRgb notMarks);
};

void TstXSettings::initTestCase()
{
    if (const QString why = XSide::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstXSettings::pick(XSide &player, OptionItem item, int k)
{
    QVERIFY(player.chooseOption(item));
    const QString palette = player.x.waitForWindow(player.pid(), u"Color Selection"_s);
    QVERIFY2(!palette.isEmpty(), qPrintable(player.diagnostics()));
    QVERIFY(player.click(palette, layout::swatch(k)));
    QVERIFY(player.waitWindowGone(u"Color Selection"_s));
}

void TstXSettings::checkColours(XSide &player, QRgb background, QRgb marks, QRgb notMarks)
{
    const QString main = player.mainWindow();
    QVERIFY(player.waitPixel(main, layout::kWindowBackground, background));
    // An empty cell shows the board's own background through it (the style shades the
    // inside of a frame a little).
    const QRgb board = player.pixel(main, xdrive::place::cell(0));
    QVERIFY2(qAbs(qRed(board) - qRed(background)) <= 8 &&
                 qAbs(qGreen(board) - qGreen(background)) <= 8 &&
                 qAbs(qBlue(board) - qBlue(background)) <= 8,
             qPrintable(QString::number(board, 16)));
    QVERIFY(
        xdrive::waitUntil([&] { return player.countColour(xdrive::place::kGameOver, marks) > 0; }));
    QCOMPARE(player.countColour(xdrive::place::kGameOver, notMarks), 0);
}

void TstXSettings::startAlice(testsupport::IrcServerFixture &server, XSide &alice)
{
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(alice.startDisplay(&error), qPrintable(error));
    QVERIFY2(alice.startIrc(server.address(), &error), qPrintable(error));
    QVERIFY2(alice.startGame(&error), qPrintable(error));
}

void TstXSettings::recolouringSurvivesARestart()
{
    testsupport::IrcServerFixture server(testsupport::IrcServerFixture::Kind::Ngircd);
    XSide alice(u"alice"_s);
    QString error;
    startAlice(server, alice);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(alice.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    checkColours(alice, testsupport::kGrey, testsupport::kCyan, kYellow);

    pick(alice, OptionItem::BackColor, 10);
    checkColours(alice, kRed, testsupport::kCyan, kYellow);
    pick(alice, OptionItem::MarkColor, 15);
    checkColours(alice, kRed, kYellow, testsupport::kCyan);
    // Chosen in memory only, until Done saves them.
    QCOMPARE(alice.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
    QVERIFY2(alice.done(&error), qPrintable(error));
    QCOMPARE(alice.file(u"GRW.DAT"_s), kRecoloured);

    // Started again in the same folder, the game comes up in the colours chosen.
    QVERIFY2(alice.startGame(&error), qPrintable(error));
    checkColours(alice, kRed, kYellow, testsupport::kCyan);
    QCOMPARE(alice.file(u"GRW.DAT"_s), kRecoloured);
    QVERIFY2(alice.done(&error), qPrintable(error));
    QCOMPARE(alice.file(u"GRW.DAT"_s), kRecoloured);
    // No session, nothing logged.
    QVERIFY(!QFile::exists(QDir(alice.player.folder()).filePath(u"GRWLOG.TXT"_s)));
}

void TstXSettings::boardOnlyAndExitSurviveARestart()
{
    testsupport::IrcServerFixture server(testsupport::IrcServerFixture::Kind::Ngircd);
    XSide alice(u"alice"_s);
    QString error;
    startAlice(server, alice);
    if (QTest::currentTestFailed())
        return;
    const QString main = alice.mainWindow();
    QCOMPARE(alice.x.geometry(main).size(), QSize(456, 198)); // 6840x2970 twips
    QVERIFY(alice.chooseOption(OptionItem::BoardOnly));
    // The board alone under the "File" menu bar: outer 3470x3550 twips, client 3380x3145.
    QVERIFY2(xdrive::waitUntil([&] { return alice.x.geometry(main).size() == QSize(225, 210); }),
             qPrintable(QString::number(alice.x.geometry(main).width())));
    QVERIFY(alice.chooseFileMenu(std::nullopt)); // Exit
    QCOMPARE(alice.player.waitForGameExit(), 0);
    const QByteArray boardOnly = " 1             1             8             3             0"
                                 "             7             12 \r\n";
    QCOMPARE(alice.file(u"GRW.DAT"_s), boardOnly);

    // Started again, it comes up in the board-only layout; Board Only again gives back the
    // full one, at the same place.
    QVERIFY2(alice.startGame(&error), qPrintable(error));
    const QRect small = alice.x.geometry(alice.mainWindow());
    QCOMPARE(small.size(), QSize(225, 210));
    QVERIFY(alice.chooseFileMenu(OptionItem::BoardOnly));
    QVERIFY(xdrive::waitUntil(
        [&] { return alice.x.geometry(alice.mainWindow()).size() == QSize(456, 198); }));
    QCOMPARE(alice.x.geometry(alice.mainWindow()).topLeft(), small.topLeft());
    QVERIFY2(alice.done(&error), qPrintable(error));
    QCOMPARE(alice.file(u"GRW.DAT"_s), testsupport::kDefaultSettings);
}

void TstXSettings::notOnTopSurvivesARestart()
{
    testsupport::IrcServerFixture server(testsupport::IrcServerFixture::Kind::Ngircd);
    XSide alice(u"alice"_s);
    QString error;
    startAlice(server, alice);
    if (QTest::currentTestFailed())
        return;
    const auto above = [&](const QString &window) {
        return alice.x.property(window, u"_NET_WM_STATE"_s).contains(u"_NET_WM_STATE_ABOVE"_s);
    };
    QVERIFY(xdrive::waitUntil([&] { return above(alice.mainWindow()); }));
    QVERIFY(alice.chooseOption(OptionItem::AlwaysOnTop));
    QVERIFY(xdrive::waitUntil([&] { return !above(alice.mainWindow()); }));
    // A secondary window opened now is no longer made topmost either.
    QVERIFY(alice.chooseMenu(xdrive::MenuItem::About));
    const QString about = alice.waitWindow(u"About: IRC Gridwick Version 2.0 (32-bit)"_s);
    QVERIFY(!about.isEmpty());
    QVERIFY2(!above(about), qPrintable(alice.x.property(about, u"_NET_WM_STATE"_s)));
    QVERIFY(alice.x.closeWindow(about));
    QVERIFY(alice.x.waitForWindowGone(about));
    QVERIFY2(alice.done(&error), qPrintable(error));
    const QByteArray notOnTop = " 0             0             8             3             0"
                                "             7             12 \r\n";
    QCOMPARE(alice.file(u"GRW.DAT"_s), notOnTop);

    // Started again, the window is managed and stays a normal one.
    QVERIFY2(alice.startGame(&error), qPrintable(error));
    QVERIFY2(!above(alice.mainWindow()),
             qPrintable(alice.x.property(alice.mainWindow(), u"_NET_WM_STATE"_s)));
    QVERIFY2(alice.done(&error), qPrintable(error));
    QCOMPARE(alice.file(u"GRW.DAT"_s), notOnTop);
}

GRIDWICK_TEST_MAIN(TstXSettings)
#include "tst_x_settings.moc"
