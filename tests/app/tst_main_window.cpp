// The main window as it is built: places and sizes, fonts and colours, the banner, the focus
// order, the menu tree, the "Menu" pop-up, and the window options and exit behind the menus.
#include "app/main_window.h"
#include "app/settings.h"
#include "appearance/grid_line.h"
#include "platform/topmost.h"
#include "session/session_dialogs.h"
#include "session/session_lifecycle.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Lists one level, in menu order, and does not descend into submenus. A separator would show up as
// an empty string, so a comparison with the expected captions also catches an extra one.
QStringList captions(const QMenu *menu)
{
    QStringList out;
    for (const QAction *a : menu->actions())
        out << a->text();
    return out;
}

// Every action below a menu, submenus included.
QList<QAction *> allActions(const QMenu *menu)
{
    QList<QAction *> out;
    for (QAction *a : menu->actions()) {
        out << a;
        if (a->menu())
            out << allActions(a->menu());
    }
    return out;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot it is named after. init and cleanup run around each row, so a row
// starts with a new window and a new seam state. The seam records the end of the program and the
// message boxes and lets a test act inside a modal dialog, which is how a test can trigger Exit
// and go on to check the result.
class TestMainWindow : public QObject
{
    Q_OBJECT
private:
    // Holds the window between init and cleanup. The two helpers below dereference it, so they are
    // for use inside a test slot.
    testsupport::WindowFixture m_fx;

    MainWindow &window() { return *m_fx.window; }
    template <typename W = QWidget> W *control(const QString &name)
    {
        // The search covers all descendants, and both object name and type must match, so
        // control<QGroupBox> also pins the class of the control. With no match the result is null.
        return m_fx.window->findChild<W *>(name);
    }

private Q_SLOTS:
    void init()
    {
        // A failed QVERIFY returns at once, so no window is made unless the fixture is ready, and
        // Qt Test then skips the test row itself.
        QVERIFY(m_fx.init());
        QVERIFY(m_fx.makeWindow());
    }

    void cleanup() { m_fx.cleanup(); }

    void windowFrame()
    {
        QCOMPARE(window().objectName(), u"frmMAIN"_s);
        QCOMPARE(window().windowTitle(), u"IRC Gridwick Version 2.0 (32-bit)"_s);
        // At 1515,1905 twips; client 6840x2970 twips, fixed.
        QCOMPARE(window().pos(), QPoint(101, 127));
        QCOMPARE(window().size(), QSize(456, 198));
        // Equal minimum and maximum sizes are what make the window fixed; the size alone would
        // still let the user drag the border.
        QCOMPARE(window().minimumSize(), QSize(456, 198));
        QCOMPARE(window().maximumSize(), QSize(456, 198));
        const Qt::WindowFlags flags = window().windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QCOMPARE(window().palette().color(QPalette::Window), QColor(128, 128, 128));
        QVERIFY(!platform::isTopmost(&window()));
    }

    void outerToClient_data()
    {
        QTest::addColumn<int>("outerWidth");
        QTest::addColumn<int>("outerHeight");
        QTest::addColumn<QSize>("client");
        // The frame takes 90 twips of width and 405 of height, and 15 twips make one pixel: 6930 -
        // 90 = 6840, / 15 = 456; 3375 - 405 = 2970, / 15 = 198.
        QTest::newRow("full 6930x3375 -> 6840x2970") << 6930 << 3375 << QSize(456, 198);
        // This row pins the rounding to the nearest pixel, down as well as up: 3380 / 15 = 225.33
        // gives 225, while 3145 / 15 = 209.67 gives 210. Cutting off the fraction would give 209.
        QTest::newRow("board only 3470x3550 -> 3380x3145") << 3470 << 3550 << QSize(225, 210);
    }
    void outerToClient()
    {
        QFETCH(int, outerWidth);
        QFETCH(int, outerHeight);
        QFETCH(QSize, client);
        QCOMPARE(mainlayout::clientSizeForOuter(outerWidth, outerHeight), client);
    }

    // Positions are relative to the parent named in the row, so the parent is part of the
    // expectation. CHATSEND at 8,128 inside frameMESSAGE at 232,0 lies at 240,128 in the client
    // area.
    void controlGeometry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QRect>("pixels");
        // Row names carry the twips: left,top width x height.
        QTest::newRow("frameBOARD 0,0 3375x2895")
            << u"frameBOARD"_s << u"client"_s << QRect(0, 0, 225, 193);
        // A cell is 975 / 15 = 65 wide and starts at 16, so its last column is x = 80, the very
        // column where Line1 runs and the next cell starts. The one-pixel overlap is intended
        // here.
        QTest::newRow("TSL 240,240 975x825")
            << u"TSL"_s << u"frameBOARD"_s << QRect(16, 16, 65, 55);
        QTest::newRow("TSC 1200,240 975x825")
            << u"TSC"_s << u"frameBOARD"_s << QRect(80, 16, 65, 55);
        QTest::newRow("TSR 2160,240 975x825")
            << u"TSR"_s << u"frameBOARD"_s << QRect(144, 16, 65, 55);
        QTest::newRow("MSL 240,1080 975x825")
            << u"MSL"_s << u"frameBOARD"_s << QRect(16, 72, 65, 55);
        QTest::newRow("MSC 1200,1080 975x825")
            << u"MSC"_s << u"frameBOARD"_s << QRect(80, 72, 65, 55);
        QTest::newRow("MSR 2160,1080 975x825")
            << u"MSR"_s << u"frameBOARD"_s << QRect(144, 72, 65, 55);
        QTest::newRow("BSL 240,1920 975x825")
            << u"BSL"_s << u"frameBOARD"_s << QRect(16, 128, 65, 55);
        QTest::newRow("BSC 1200,1920 975x825")
            << u"BSC"_s << u"frameBOARD"_s << QRect(80, 128, 65, 55);
        QTest::newRow("BSR 2160,1920 975x825")
            << u"BSR"_s << u"frameBOARD"_s << QRect(144, 128, 65, 55);
        // The line includes both end pixels: 240 / 15 = 16 to 2760 / 15 = 184 makes 184 - 16 + 1 =
        // 169. The horizontal lines follow the same rule, 16 to 208 giving 193.
        QTest::newRow("Line1 x=1200 y=240..2760")
            << u"Line1"_s << u"frameBOARD"_s << QRect(80, 16, 1, 169);
        QTest::newRow("Line2 x=2160 y=240..2760")
            << u"Line2"_s << u"frameBOARD"_s << QRect(144, 16, 1, 169);
        QTest::newRow("Line3 y=1080 x=240..3120")
            << u"Line3"_s << u"frameBOARD"_s << QRect(16, 72, 193, 1);
        QTest::newRow("Line4 y=1920 x=240..3120")
            << u"Line4"_s << u"frameBOARD"_s << QRect(16, 128, 193, 1);
        // The banner starts at y = 80 and ends at y = 120, across the middle row of cells, and is
        // as wide as the horizontal grid lines. It is a child of the client area and not of the
        // board, so its place does not depend on the board's frame.
        QTest::newRow("frameGOVER 240,1200 2895x615")
            << u"frameGOVER"_s << u"client"_s << QRect(16, 80, 193, 41);
        QTest::newRow("lblGOVER 0,0 2895x615")
            << u"lblGOVER"_s << u"frameGOVER"_s << QRect(0, 0, 193, 41);
        QTest::newRow("frameMESSAGE 3480,0 3255x2415")
            << u"frameMESSAGE"_s << u"client"_s << QRect(232, 0, 217, 161);
        QTest::newRow("CHATLOG 120,240 3015x1575")
            << u"CHATLOG"_s << u"frameMESSAGE"_s << QRect(8, 16, 201, 105);
        QTest::newRow("CHATSEND 120,1920 3015x375")
            << u"CHATSEND"_s << u"frameMESSAGE"_s << QRect(8, 128, 201, 25);
        QTest::newRow("btnOPTIONS 3480,2520 1575x375")
            << u"btnOPTIONS"_s << u"client"_s << QRect(232, 168, 105, 25);
        QTest::newRow("btnDONE 5160,2520 1575x375")
            << u"btnDONE"_s << u"client"_s << QRect(344, 168, 105, 25);
    }
    void controlGeometry()
    {
        QFETCH(QString, name);
        QFETCH(QString, parentName);
        QFETCH(QRect, pixels);
        QWidget *w = control(name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->parentWidget()->objectName(), parentName);
        QCOMPARE(w->geometry(), pixels);
        // The window has not been shown at this point, so isVisible would be false for every
        // control. isHidden tells whether the control itself was hidden on purpose.
        QVERIFY(!w->isHidden());
    }

    void textsFontsAndColours_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("family");
        QTest::addColumn<qreal>("points");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QColor>("text");
        for (const char *cell : {"TSL", "TSC", "TSR", "MSL", "MSC", "MSR", "BSL", "BSC", "BSR"})
            QTest::newRow(cell) << QString::fromLatin1(cell) << u"Times New Roman"_s << 36.0 << true
                                << QColor(0, 0, 192);
        QTest::newRow("lblGOVER") << u"lblGOVER"_s << u"MS Sans Serif"_s << 24.0 << true
                                  << QColor(0, 0, 128);
        // The invalid colour marks a row without a colour expectation; the test skips both palette
        // checks for it.
        QTest::newRow("CHATSEND") << u"CHATSEND"_s << u"MS Sans Serif"_s << 8.25 << true
                                  << QColor();
    }
    void textsFontsAndColours()
    {
        QFETCH(QString, name);
        QFETCH(QString, family);
        QFETCH(qreal, points);
        QFETCH(bool, bold);
        QFETCH(QColor, text);
        QWidget *w = control(name);
        QVERIFY(w);
        // Asked for by name; fontconfig picks the face that stands in for it.
        QCOMPARE(w->font().family(), family);
        QCOMPARE(w->font().pointSizeF(), points);
        QCOMPARE(w->font().bold(), bold);
        // font() returns the family that was requested, even if it is not installed. QFontInfo
        // reports the face in real use, and that one has to exist, whatever its name.
        QVERIFY(!QFontInfo(w->font()).family().isEmpty());
        if (text.isValid()) {
            QCOMPARE(w->palette().color(QPalette::Active, QPalette::WindowText), text);
            // A disabled board keeps its marks' colour.
            QCOMPARE(w->palette().color(QPalette::Disabled, QPalette::WindowText), text);
        }
    }

    void captionsAndLayoutStates()
    {
        QCOMPARE(control<QGroupBox>(u"frameBOARD"_s)->title(), u"Board Window"_s);
        QCOMPARE(control<QGroupBox>(u"frameMESSAGE"_s)->title(), u"Message Window"_s);
        // The banner is a group box without a caption; its words come from the label that fills
        // it.
        QCOMPARE(control<QGroupBox>(u"frameGOVER"_s)->title(), QString());
        QCOMPARE(control<QLabel>(u"lblGOVER"_s)->text(), u"Game Over"_s);
        QCOMPARE(control<QPushButton>(u"btnOPTIONS"_s)->text(), u"Menu"_s);
        QCOMPARE(control<QPushButton>(u"btnDONE"_s)->text(), u"Done"_s);
        // The board takes no move at load; the frame itself stays enabled, so that its cells
        // can take the keyboard focus.
        QVERIFY(!window().frameBOARD()->takesMoves());
        QVERIFY(control(u"frameBOARD"_s)->isEnabled());
        for (QLabel *cell : window().cells()) {
            QCOMPARE(cell->text(), QString());
            QCOMPARE(cell->alignment(), Qt::AlignCenter);
            // An unfilled cell lets the board show through. TSL spans x = 16 to 80 and MSL starts
            // at y = 72, so cells share pixels with Line1 and Line3, and a filled background could
            // paint over them.
            QVERIFY(!cell->autoFillBackground());
        }
        QCOMPARE(control<QLabel>(u"lblGOVER"_s)->alignment(), Qt::AlignCenter);
        // These four need the fill switched on: a palette colour alone is not painted as the
        // background of a child widget. The grey is what lets the banner cover the grid line below
        // it.
        for (const char *grey : {"frameBOARD", "frameGOVER", "lblGOVER", "frameMESSAGE"}) {
            QWidget *w = control(QString::fromLatin1(grey));
            QVERIFY2(w->autoFillBackground(), grey);
            QCOMPARE(w->palette().color(QPalette::Window), QColor(128, 128, 128));
        }
        auto *log = control<QPlainTextEdit>(u"CHATLOG"_s);
        QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QVERIFY(!log->isReadOnly());
        QVERIFY(log->toPlainText().isEmpty());
        QVERIFY(control<QLineEdit>(u"CHATSEND"_s)->text().isEmpty());
        // The first line is black, the other three take the window-text colour.
        QCOMPARE(window().gridLines()[0]->color(), QColor(Qt::black));
        // Read from the application palette at run time, because the colour depends on the desktop
        // style and has no fixed value to compare with.
        const QColor windowText = QApplication::palette().color(QPalette::WindowText);
        for (int i = 1; i < 4; ++i)
            QCOMPARE(window().gridLines()[size_t(i)]->color(), windowText);
    }

    void bannerVisibleOverTheBoardAtFirstShow()
    {
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        QVERIFY(control(u"frameGOVER"_s)->isVisible());
        QVERIFY(control(u"lblGOVER"_s)->isVisible());
        // Above the board in stacking order, and really painted there: its centre row shows
        // the banner's grey and navy text, and the grid line beneath it does not show.
        const QObjectList siblings = control(u"client"_s)->children();
        // Qt keeps child widgets in stacking order, with later children painted above earlier
        // ones, so a higher index means nearer to the viewer.
        QVERIFY(siblings.indexOf(control(u"frameGOVER"_s)) >
                siblings.indexOf(control(u"frameBOARD"_s)));
        // grab renders the window with its children into a pixmap. The menu bar is hidden at load,
        // so client coordinates serve directly as image coordinates, given a device pixel ratio of
        // 1.
        const QImage image = window().grab().toImage();
        const QPoint centre = control(u"frameGOVER"_s)->geometry().center();
        bool navy = false;
        // Scans the banner's middle row, y = (80 + 120) / 2 = 100, from just inside its left edge
        // at 16 to just inside its right edge at 208. One pixel in the exact navy is enough, since
        // smoothed glyph edges blend with the grey.
        for (int x = 17; x < 208; ++x)
            navy = navy || image.pixelColor(x, centre.y()) == QColor(0, 0, 128);
        QVERIFY(navy);
        // Line1 runs at x=80 down the whole board; where the banner lies it is hidden.
        QCOMPARE(image.pixelColor(80, 82), QColor(128, 128, 128));
        QCOMPARE(image.pixelColor(80, 40), QColor(Qt::black));
    }

    void chatSendHasTheFocusAtFirstShow()
    {
        window().show();
        // Waits for activation and not just exposure: focusWidget is null as long as no window of
        // the application is active.
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        QCOMPARE(QApplication::focusWidget(), control(u"CHATSEND"_s));
    }

    void tabFollowsTheFocusOrder()
    {
        window().show();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        // The board is one stop after the four, entered at its top left cell.
        const QStringList order = {u"CHATSEND"_s, u"btnDONE"_s, u"btnOPTIONS"_s,
                                   u"CHATLOG"_s,  u"TSL"_s,     u"CHATSEND"_s};
        QCOMPARE(QApplication::focusWidget()->objectName(), order[0]);
        for (int i = 1; i < order.size(); ++i) {
            // The key goes to whichever widget has the focus now, as a real key press would, so
            // each step depends on the one before it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), order[i]);
        }
        // A tab in the transcript moved the focus; it typed nothing.
        QVERIFY(control<QPlainTextEdit>(u"CHATLOG"_s)->toPlainText().isEmpty());
    }

    void menuTree_data()
    {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("File") << u"MNU_FILE"_s << QStringList{u"Menu"_s, u"Exit"_s};
        QTest::newRow("Menu") << u"MNU_MENU"_s
                              << QStringList{u"New Session"_s, u"End Session"_s, u"New Game"_s,
                                             u"Show Score"_s,  u"View Log"_s,    u"Options"_s,
                                             u"Help"_s,        u"About"_s};
        QTest::newRow("Options") << u"MNU_OPTIONS"_s
                                 << QStringList{u"X's And O's Color"_s, u"Back Ground Color"_s,
                                                u"Fore Ground Color"_s, u"Font Color"_s,
                                                u"Font Back Color"_s,   u"Board Only"_s,
                                                u"Always On Top"_s};
        // Help repeats the items of "Menu" down to "Options" but leaves out "Help" and "About".
        // The captions are the same in both trees, so the tests find menus and items by object
        // name.
        QTest::newRow("Help") << u"MNU_HELP"_s
                              << QStringList{u"New Session"_s, u"End Session"_s, u"New Game"_s,
                                             u"Show Score"_s,  u"View Log"_s,    u"Options"_s};
        QTest::newRow("Help Options")
            << u"MNU_HELPOPS"_s
            << QStringList{u"X's And O's Color"_s, u"Back Ground Color"_s, u"Fore Ground Color"_s,
                           u"Font Color"_s,        u"Font Back Color"_s,   u"Board Only"_s,
                           u"Always On Top"_s};
    }
    void menuTree()
    {
        QFETCH(QString, menu);
        QFETCH(QStringList, items);
        // An item that opens a submenu has the same object name as that submenu, so the type in
        // findChild decides which of the two is found.
        auto *m = window().findChild<QMenu *>(menu);
        QVERIFY2(m, qPrintable(menu));
        QCOMPARE(captions(m), items);
    }

    void menuStatesAtLoad_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("checkable");
        QTest::newRow("New Session") << u"MNU_NEWSESSION"_s << true << false;
        // End Session, New Game and Show Score need a session, and there is none at load.
        // okInTheRequestDialogSetsTheSessionMenus covers their change to enabled.
        QTest::newRow("End Session") << u"MNU_ENDSESSION"_s << false << false;
        QTest::newRow("New Game") << u"MNU_NEWGAME"_s << false << false;
        QTest::newRow("Show Score") << u"MNU_SCORE"_s << false << false;
        QTest::newRow("View Log") << u"MNU_VIEWLOG"_s << true << false;
        QTest::newRow("X's And O's Color") << u"MNU_XOCOLOR"_s << true << false;
        QTest::newRow("Back Ground Color") << u"MNU_BKCOLOR"_s << true << false;
        QTest::newRow("Fore Ground Color") << u"MNU_FORECOLOR"_s << true << false;
        QTest::newRow("Font Color") << u"MNU_FONTCOLOR"_s << true << false;
        QTest::newRow("Font Back Color") << u"MNU_FONTBKCOLOR"_s << true << false;
        QTest::newRow("Board Only") << u"MNU_BOARDONLY"_s << true << true;
        QTest::newRow("Always On Top") << u"MNU_ONTOP"_s << true << true;
        QTest::newRow("About") << u"MNU_ABOUT"_s << true << false;
        QTest::newRow("Exit") << u"MNU_EXIT"_s << true << false;
    }
    void menuStatesAtLoad()
    {
        QFETCH(QString, item);
        QFETCH(bool, enabled);
        QFETCH(bool, checkable);
        auto *a = window().findChild<QAction *>(item);
        QVERIFY2(a, qPrintable(item));
        QCOMPARE(a->isEnabled(), enabled);
        QCOMPARE(a->isCheckable(), checkable);
        QVERIFY(!a->isChecked());
    }

    void noMenuBarSeparatorsOrShortcutsAtLoad()
    {
        QMenuBar *bar = window().menuBar();
        QVERIFY(bar->isHidden());
        // A native menu bar would live outside the window on some platforms. The board-only layout
        // relies on the bar taking up room at the top of the client area.
        QVERIFY(!bar->isNativeMenuBar());
        QCOMPARE(bar->actions().size(), 1);
        QCOMPARE(bar->actions().first()->menu(), window().menus().MNU_FILE);
        QVERIFY(!window().menus().MNU_FILE->menuAction()->isVisible());
        const QList<QAction *> all = allActions(window().menus().MNU_FILE);
        // The total over the whole tree: 2 in File, 8 in Menu, 7 in Options, 6 in Help and 7 in
        // Help's Options make 30. An item added to any of them must be counted here and listed in
        // menuTree_data.
        QCOMPARE(all.size(), 30);
        for (const QAction *a : all) {
            QVERIFY2(!a->isSeparator(), qPrintable(a->objectName()));
            QVERIFY2(a->shortcut().isEmpty(), qPrintable(a->objectName()));
            QVERIFY2(!a->text().contains(u'&'), qPrintable(a->text()));
            QVERIFY2(a->objectName().startsWith(u"MNU_"), qPrintable(a->text()));
            if (a->menu())
                QCOMPARE(a->menu()->objectName(), a->objectName());
        }
        // "Menu" in "File" is the same menu that the button pops up.
        QCOMPARE(window().menus().MNU_FILE->actions().first()->menu(), window().menus().MNU_MENU);
    }

    void menuButtonPopsTheMenuUpAtTheMouse()
    {
        window().show();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        // With the window at 101,127 the button starts no further left than x = 333 and no higher
        // than y = 295, so this point is outside it. A menu placed at the button instead of the
        // mouse would fail the position check.
        const QPoint mouse(300, 250);
        QCursor::setPos(mouse);
        // Some platforms refuse to move the pointer; checking it here tells that case apart from a
        // menu in the wrong place.
        QCOMPARE(QCursor::pos(), mouse);
        // The click is delivered to the button's centre as an event and leaves the pointer where
        // it was set. It must also return with the menu still open, or the checks below would find
        // it closed.
        QTest::mouseClick(control(u"btnOPTIONS"_s), Qt::LeftButton);
        QMenu *menu = window().menus().MNU_MENU;
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(menu->pos(), mouse);
        QCOMPARE(captions(menu).first(), u"New Session"_s);
        menu->close();
        // Popping up neither saved, sent nor ended anything.
        QVERIFY(!m_fx.seam->endStatus);
        QVERIFY(!QFile::exists(kSettingsFile));
    }

    void boardOnlyTwiceReturnsToTheFullLayout_data()
    {
        QTest::addColumn<int>("stored");
        QTest::newRow("BoardOnly 0") << 0;
        // Any stored value other than 1 starts full; the first toggle then enters.
        QTest::newRow("BoardOnly 2") << 2;
    }
    void boardOnlyTwiceReturnsToTheFullLayout()
    {
        QFETCH(int, stored);
        // Set before the first toggle, because the handler chooses the direction from the stored
        // value: 0 and 2 both enter the board-only layout and store 1, and the second toggle then
        // stores 0, so the original 2 is not restored.
        window().settings().BoardOnly = qint16(stored);
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        const QPoint place = window().pos();
        QAction *item = window().menus().MNU_BOARDONLY;

        item->trigger();
        QCOMPARE(window().size(), QSize(225, 210)); // 3470x3550 outer
        QCOMPARE(window().pos(), place);
        QVERIFY(item->isChecked());
        QCOMPARE(window().settings().BoardOnly, qint16(1));
        QVERIFY(window().menuBar()->isVisible());
        QVERIFY(window().menus().MNU_FILE->menuAction()->isVisible());
        // The menu bar lies inside the client area, the board right under it, and the
        // message window and buttons outside the window.
        QCOMPARE(window().menuBar()->geometry().top(), 0);
        QCOMPARE(control(u"frameBOARD"_s)->mapTo(&window(), QPoint(0, 0)),
                 QPoint(0, window().menuBar()->height()));
        // Nothing needs hiding in this layout: the window is 225 wide, while the message window
        // starts at x = 232 and Done at x = 344, so both fall beyond the right edge.
        QVERIFY(control(u"frameMESSAGE"_s)->mapTo(&window(), QPoint(0, 0)).x() >= window().width());
        QVERIFY(control(u"btnDONE"_s)->mapTo(&window(), QPoint(0, 0)).x() >= window().width());

        item->trigger();
        QCOMPARE(window().size(), QSize(456, 198)); // 6930x3375 outer
        QCOMPARE(window().pos(), place);
        QVERIFY(!item->isChecked());
        QCOMPARE(window().settings().BoardOnly, qint16(0));
        QVERIFY(!window().menuBar()->isVisible());
        QVERIFY(!window().menus().MNU_FILE->menuAction()->isVisible());
        QCOMPARE(control(u"frameBOARD"_s)->mapTo(&window(), QPoint(0, 0)), QPoint(0, 0));
        // The fixed size has to follow each change of layout; limits left at the board-only size
        // would stop the window from growing back.
        QCOMPARE(window().minimumSize(), window().maximumSize());
    }

    void alwaysOnTopToggle_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<QList<int>>("fieldAfterClicks");
        QTest::newRow("0: on, off") << 0 << QList<int>{1, 0, 1};
        QTest::newRow("1: off, on") << 1 << QList<int>{0, 1, 0};
        // Values other than 0 and 1 match neither direction of the toggle, so three clicks change
        // nothing. The stored value must survive as it is, since Exit writes it back to the
        // settings file.
        QTest::newRow("2: nothing, ever") << 2 << QList<int>{2, 2, 2};
        QTest::newRow("-1: nothing, ever") << -1 << QList<int>{-1, -1, -1};
    }
    void alwaysOnTopToggle()
    {
        QFETCH(int, stored);
        QFETCH(QList<int>, fieldAfterClicks);
        // As start-up leaves it: topmost and checked for 1 alone.
        window().settings().AlwaysOnTop = qint16(stored);
        if (stored == 1) {
            window().setMainWindowTopmost(true);
            window().menus().MNU_ONTOP->setChecked(true);
        }
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        const QRect place = window().geometry();
        for (int expected : fieldAfterClicks) {
            // trigger flips the mark of a checkable action by itself before any handler acts. For
            // 2 and -1 the mark must still be off afterwards, so the handler has to put it back.
            window().menus().MNU_ONTOP->trigger();
            QCOMPARE(int(window().settings().AlwaysOnTop), expected);
            QCOMPARE(platform::isTopmost(&window()), expected == 1);
            QCOMPARE(window().menus().MNU_ONTOP->isChecked(), expected == 1);
            // Qt hides a window when its flags are changed, and showing it again can move it.
            // Place and visibility are therefore checked after each click.
            QCOMPARE(window().geometry(), place);
            QVERIFY(window().isVisible());
        }
    }

    void topmostRuleReadsTheCheckMarkAtLoad()
    {
        window().settings().AlwaysOnTop = 0;
        // Each step uses a new dialog, because the rule is applied once to a window and a later
        // change of the menu item does not reach windows already treated.
        QDialog before;
        window().applyTopmostRule(&before);
        QVERIFY(!platform::isTopmost(&before));

        window().menus().MNU_ONTOP->trigger(); // on
        QDialog opened;
        window().applyTopmostRule(&opened);
        QVERIFY(platform::isTopmost(&opened));
        opened.show();

        window().menus().MNU_ONTOP->trigger(); // off: the open window stays topmost
        QVERIFY(platform::isTopmost(&opened));
        QDialog later;
        window().applyTopmostRule(&later);
        QVERIFY(!platform::isTopmost(&later));

        // The mark decides, not the setting: with AlwaysOnTop 2 and the mark set by hand.
        window().settings().AlwaysOnTop = 2;
        // setChecked emits no triggered signal, so the mark goes on without a menu click and the
        // setting stays at 2. Mark and setting now disagree, which shows which of them the rule
        // reads.
        window().menus().MNU_ONTOP->setChecked(true);
        QDialog marked;
        window().applyTopmostRule(&marked);
        QVERIFY(platform::isTopmost(&marked));
    }

    void exitSavesTheSettingsAndEnds_data()
    {
        QTest::addColumn<bool>("fileVanished");
        QTest::newRow("file present") << false;
        QTest::newRow("file vanished since start-up") << true;
    }
    void exitSavesTheSettingsAndEnds()
    {
        QFETCH(bool, fileVanished);
        Settings start;
        // Puts a file with default values in place first, so the final comparison fails if Exit
        // leaves the old content untouched. In the second row the file is removed again and Exit
        // has to create it.
        QVERIFY(SaveSettings(start));
        if (fileVanished)
            QVERIFY(QFile::remove(kSettingsFile));
        window().settings().AlwaysOnTop = 2;
        window().settings().MarkColorIndex = -1;
        window().show();
        // Changes BoardOnly through the menu, not through the field, so the file must contain what
        // the toggle stored in the live settings.
        window().menus().MNU_BOARDONLY->trigger();
        window().menus().MNU_EXIT->trigger();

        // The optional separates "not ended" from "ended with status 0". The call count next to it
        // rules out a second end, for example from a window close that follows Exit.
        QCOMPARE(m_fx.seam->endStatus, std::optional<int>(0));
        QCOMPARE(m_fx.seam->endCalls, 1);
        QVERIFY(m_fx.seam->boxes.isEmpty());
        QFile file(kSettingsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        Settings expected;
        expected.BoardOnly = 1;
        expected.AlwaysOnTop = 2;
        expected.MarkColorIndex = -1;
        // Compares the whole file byte for byte with the defaults plus the three changed fields,
        // so an unexpected change to any other setting fails as well.
        QCOMPARE(file.readAll(), formatSettings(expected));
    }

    // The session items and the two ways out that the session owns; their lines are the
    // session tests' (tests/session), here no IRC client is linked at all.
    void newSessionRunsTheRequestDialogModally()
    {
        window().show();
        QString name;
        bool modal = false;
        // Must be registered before the trigger below, which returns only after the dialog has
        // closed. The lambda can capture locals by reference because it runs inside that call; if
        // it did not run, name would stay empty and modal false.
        m_fx.seam->onNextModal([&](QDialog &d) {
            name = d.objectName();
            modal = d.isModal() && QApplication::activeModalWidget() == &d;
            QTest::mouseClick(d.findChild<QPushButton *>(u"btnCANCEL"_s), Qt::LeftButton);
        });
        window().menus().MNU_NEWSESSION->trigger();
        QCOMPARE(m_fx.seam->modalRuns, 1);
        QCOMPARE(m_fx.seam->modalsLeftOpen, 0);
        QCOMPARE(name, u"frmREQ"_s);
        QVERIFY(modal);
        // The lifecycle must not hold on to the dialog once it has closed, or a later New Session
        // could meet a stale one.
        QVERIFY(!window().lifecycle().frmREQ());
        // Cancel leaves the idle menus; no IRC client, and still no box and no end.
        QVERIFY(window().menus().MNU_NEWSESSION->isEnabled());
        QVERIFY(!window().menus().MNU_ENDSESSION->isEnabled());
        QVERIFY(m_fx.seam->boxes.isEmpty());
        QVERIFY(!m_fx.seam->endStatus);
    }

    void okInTheRequestDialogSetsTheSessionMenus()
    {
        window().show();
        m_fx.seam->onNextModal([&](QDialog &d) {
            d.findChild<QLineEdit *>(u"txtNICK"_s)->setText(u"bob"_s);
            QTest::mouseClick(d.findChild<QPushButton *>(u"btnOK"_s), Qt::LeftButton);
        });
        window().menus().MNU_NEWSESSION->trigger();
        const MainMenus &m = window().menus();
        QVERIFY(!m.MNU_NEWSESSION->isEnabled());
        QVERIFY(m.MNU_ENDSESSION->isEnabled());
        QVERIFY(m.MNU_NEWGAME->isEnabled());
        QVERIFY(m.MNU_SCORE->isEnabled());
        // The transcript holds exactly this line with its line break, so the nickname typed in the
        // dialog has reached the session and nothing else was logged.
        QCOMPARE(window().CHATLOG()->toPlainText(), u"Requesting Session With: bob\n"_s);
        // End Session is now reachable, and brings the idle menus back.
        m.MNU_ENDSESSION->trigger();
        QVERIFY(m.MNU_NEWSESSION->isEnabled());
        QVERIFY(!m.MNU_ENDSESSION->isEnabled());
        QVERIFY(!m_fx.seam->endStatus);
    }

    void doneSavesTheSettingsAndEnds()
    {
        window().show();
        window().settings().MarkColorIndex = 3;
        QTest::mouseClick(control(u"btnDONE"_s), Qt::LeftButton);
        QCOMPARE(m_fx.seam->endStatus, std::optional<int>(0));
        QCOMPARE(m_fx.seam->endCalls, 1);
        // Starts from the defaults, as the window's own settings do here, and differs in the one
        // field the test changed before the click.
        Settings expected;
        expected.MarkColorIndex = 3;
        QFile file(kSettingsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), formatSettings(expected));
    }

    void closingTheWindowEndsTheProgramWithoutSaving()
    {
        // Closing the last visible window would otherwise make Qt ask the application to quit
        // while further tests are still to run. The setting belongs to the application, not to the
        // window, and stays in force afterwards.
        QApplication::setQuitOnLastWindowClosed(false);
        window().show();
        QVERIFY(window().close());
        QCOMPARE(m_fx.seam->endStatus, std::optional<int>(0));
        QCOMPARE(m_fx.seam->endCalls, 1);
        // init leaves no settings file behind, so a file found here could only come from the
        // closing path. This is the difference from Exit and Done, which save first.
        QVERIFY(!QFile::exists(kSettingsFile));
    }

    // The desktop session's end reaches Qt as a Quit event (the session manager's "die"):
    // it closes the window through the same closing path, once, without saving. Last here:
    // the event also tells the application to quit.
    void quitEventTakesTheClosingPath()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        window().show();
        QEvent quit(QEvent::Quit);
        // sendEvent delivers the event before it returns, so the checks can follow at once. It
        // also leaves ownership with the caller, which is why the event can live on the stack.
        QCoreApplication::sendEvent(qApp, &quit);
        QCOMPARE(m_fx.seam->endStatus, std::optional<int>(0));
        QCOMPARE(m_fx.seam->endCalls, 1);
        QVERIFY(!QFile::exists(kSettingsFile));
    }
};

// The .moc include has to come after the class: Q_OBJECT is used in a .cpp file, so the generated
// meta-object code is compiled here and needs the complete class definition.
GRIDWICK_TEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
