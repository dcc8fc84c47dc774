// The real game through its windows on an X server of its own, beside gridwick-irc: two
// colours chosen in palette windows show at once, reach GRW.DAT through Done, and come back
// when the game is started again in the same folder.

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

class TstXColours : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void recolouringSurvivesARestart();

private:
    // Options > the item, then swatch CLRk of the palette window that opens.
    void pick(XSide &player, OptionItem item, int k);
    // The window's background, the board's, and the banner's text.
    void checkColours(XSide &player, QRgb background, QRgb marks, QRgb notMarks);
};

void TstXColours::initTestCase()
{
    if (const QString why = XSide::missing(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

void TstXColours::pick(XSide &player, OptionItem item, int k)
{
    QVERIFY(player.chooseOption(item));
    const QString palette = player.x.waitForWindow(player.pid(), u"Color Selection"_s);
    QVERIFY2(!palette.isEmpty(), qPrintable(player.diagnostics()));
    QVERIFY(player.click(palette, layout::swatch(k)));
    QVERIFY(player.waitWindowGone(u"Color Selection"_s));
}

void TstXColours::checkColours(XSide &player, QRgb background, QRgb marks, QRgb notMarks)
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

void TstXColours::recolouringSurvivesARestart()
{
    testsupport::IrcServerFixture server(testsupport::IrcServerFixture::Kind::Ngircd);
    XSide alice(u"alice"_s);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(alice.startDisplay(&error), qPrintable(error));
    QVERIFY2(alice.startIrc(server.address(), &error), qPrintable(error));
    QVERIFY2(alice.startGame(&error), qPrintable(error));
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

GRIDWICK_TEST_MAIN(TstXColours)
#include "tst_x_colours.moc"
