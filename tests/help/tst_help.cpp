// The "Help" submenu's twelve boxes, and the About box: its layout, one instance at a time,
// the topmost rule, and the two ways it unloads.
#include "app/main_window.h"
#include "app/settings.h"
#include "help/about_box.h"
#include "platform/topmost.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using help::AboutBox;

// The fixture is built afresh around each test function and each data row, because Qt Test calls
// init() and cleanup() around both. Menu actions are triggered as the user would trigger them, and
// message boxes are read back from the seam's list, so a test starts with that list empty and can
// count on exact sizes.
class TestHelp : public QObject
{
    Q_OBJECT
private:
    testsupport::WindowFixture m_fx;

    // Valid only after init() has made the window.
    MainWindow &window() { return *m_fx.window; }

    // Opens the box through the menu action, so the program's own handler decides between loading
    // a box and reusing the open one. Returns null both when there is no box and when it is not
    // exposed in time, so callers check the result before using it.
    AboutBox *openAbout()
    {
        window().menus().MNU_ABOUT->trigger();
        AboutBox *box = window().aboutBox().box();
        if (box && !QTest::qWaitForWindowExposed(box))
            return nullptr;
        return box;
    }

    // Counts hidden boxes too: a closed box stays among the top-level widgets until it is
    // destroyed. Call deleteClosedWindows() first when only live boxes should count.
    static int aboutBoxesLoaded()
    {
        int n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (QWidget *w : QApplication::topLevelWidgets())
            n += w->objectName() == u"frmABOUT"_s;
        return n;
    }

    // Closing a box hides it at once, but the object goes later. Tests run this before they check
    // that a QPointer has cleared, or has not.
    static void deleteClosedWindows() { testsupport::WindowFixture::deleteClosedWindows(); }

private Q_SLOTS:
    // A failed check here makes Qt Test skip the test function, so no test runs without a window.
    void init()
    {
        QVERIFY(m_fx.init());
        QVERIFY(m_fx.makeWindow());
    }

    void cleanup() { m_fx.cleanup(); }

    // Each row gives the action's object name, then the exact title and text of its box. Whole
    // strings are compared, so spelling and spacing count: the X's and O's row has two spaces
    // before the shared palette sentence, the other colour rows one. Where a row name adds "title
    // ...", the box's title differs from the menu's wording.
    void helpItemShowsItsBox_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // The tail shared by the five colour rows.
        const QString palette = u"After selecting this menu item a color pallete will be "
                                u"displayed, click on one of the 16 colors to make a selection."_s;
        QTest::newRow("New Session")
            << u"MNU_HELPNEW"_s << u"Help: New Session"_s
            << u"Selecting this item from the menu will allow you to begin a new game session "
               u"with the person of your choice. After selecting the item from the menu you "
               u"will be prompted for the nick of the person to send the session request to. "
               u"Simply type the nick of the person in the text field and hit ok."_s;
        QTest::newRow("End Session")
            << u"MNU_HELPEND"_s << u"Help: End Session"_s
            << u"Selecting this item from the menu will end the current game session."_s;
        QTest::newRow("New Game")
            << u"MNU_HELPNEWGAME"_s << u"Help: New Game"_s
            << u"Selecting this item from the menu will allow you to start a new game of "
               u"Gridwick"_s;
        QTest::newRow("Show Score") << u"MNU_HELPSCORE"_s << u"Help: Show Score"_s
                                    << u"Selecting this option from the menu will display the "
                                       u"score board for the current session."_s;
        QTest::newRow("View Log") << u"MNU_HELPLOG"_s << u"Help: View Log"_s
                                  << u"Selecting this item from the menu will display to you the "
                                     u"chat log for Gridwick."_s;
        QTest::newRow("X's And O's Color")
            << u"MNU_HELPXOCOLOR"_s << u"Help: X's And O's Color"_s
            << u"Selecting this item from the menu will allow you to set the color for the X's "
               u"and O's for Gridwick.  "_s +
                   palette;
        QTest::newRow("Back Ground Color: title Back Color")
            << u"MNU_HELPBKCOLOR"_s << u"Help: Back Color"_s
            << u"Selecting this item from the menu will allow you to set the back ground color "
               u"for Gridwick. "_s +
                   palette;
        QTest::newRow("Fore Ground Color")
            << u"MNU_HELPFRCOLOR"_s << u"Help: Fore Ground Color"_s
            << u"Selecting this item from the menu will allow you to set the Fore Ground color "
               u"for Gridwick. "_s +
                   palette;
        QTest::newRow("Font Color")
            << u"MNU_HELPFONTCOLOR"_s << u"Help: Font Color"_s
            << u"Selecting this item from the menu will allow you to set the color of the font "
               u"for the message window of Gridwick. "_s +
                   palette;
        QTest::newRow("Font Back Color: title Font Back Ground")
            << u"MNU_HELPFONTBKCOLOR"_s << u"Help: Font Back Ground"_s
            << u"Selecting this item from the menu will allow you to set the back ground color "
               u"for the message window for Gridwick. "_s +
                   palette;
        QTest::newRow("Board Only") << u"MNU_HELPBOARD"_s << u"Help: Board Only"_s
                                    << u"Selecting this item from the menu will allow you to hide "
                                       u"and unhide the message window for Gridwick."_s;
        QTest::newRow("Always On Top")
            << u"MNU_HELPONTOP"_s << u"Help: Always On Top"_s
            << u"Selecting this option will allow you to toggle Gridwick from Always On Top (ie: "
               u"floating above all other windows on your desk top) and back to a normal "
               u"window."_s;
    }
    // Triggers the item twice, first with the commands as they are at load and then with them all
    // disabled, and expects the same box both times.
    void helpItemShowsItsBox()
    {
        QFETCH(QString, item);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // Looked up by object name, which gives null for a misspelt or missing item; the check
        // below stops the test before the pointer is used.
        auto *action = window().findChild<QAction *>(item);
        QVERIFY2(action, qPrintable(item));
        QVERIFY(action->isEnabled());
        // A copy taken before the first trigger, to compare with the settings at the end.
        const Settings before = window().settings();

        // Before any session, with the session commands disabled as they are at load.
        QVERIFY(!window().menus().MNU_ENDSESSION->isEnabled());
        action->trigger();
        // Comparing the whole list also catches a second box. A Box holds the text first and the
        // title second, the reverse of the columns' order.
        QCOMPARE(m_fx.seam->boxes, (QList<ScriptedSeam::Box>{{text, title}}));

        // And with every command it could explain disabled.
        for (QAction *command : {window().menus().MNU_NEWSESSION, window().menus().MNU_ENDSESSION,
                                 window().menus().MNU_NEWGAME, window().menus().MNU_SCORE,
                                 window().menus().MNU_VIEWLOG, window().menus().MNU_XOCOLOR,
                                 window().menus().MNU_BKCOLOR, window().menus().MNU_FORECOLOR,
                                 window().menus().MNU_FONTCOLOR, window().menus().MNU_FONTBKCOLOR,
                                 window().menus().MNU_BOARDONLY, window().menus().MNU_ONTOP})
            command->setEnabled(false);
        // The help item must not share its enabled state with the command it explains.
        QVERIFY(action->isEnabled());
        action->trigger();
        // Two, because the first box is still in the list. Checking the size first also keeps
        // last() off an empty list.
        QCOMPARE(m_fx.seam->boxes.size(), 2);
        QCOMPARE(m_fx.seam->boxes.last(), (ScriptedSeam::Box{text, title}));

        // The box is all it does.
        QCOMPARE(window().settings(), before);
        QVERIFY(!QFile::exists(kSettingsFile));
        QVERIFY(!m_fx.seam->endStatus);
        QVERIFY(!window().aboutBox().box());
    }

    // Twelve is also the number of rows in helpItemShowsItsBox_data(), so a new item fails here
    // until the count is changed, and needs a row there as well.
    void theHelpMenuHoldsTwelveItems()
    {
        int items = 0;
        // An entry with a submenu counts as that submenu's entries, any other as one: two plain
        // entries and a submenu of ten would make 12. Only one level is opened, and a separator
        // would count as an item.
        for (QAction *a : window().menus().MNU_HELP->actions())
            items += a->menu() ? int(a->menu()->actions().size()) : 1;
        QCOMPARE(items, 12);
    }

    // The expected pixels come from twips at 15 to the pixel: 2220,1515 becomes 148,101, and
    // 5445x3900 becomes 363x260.
    void aboutBoxLayout()
    {
        AboutBox *box = openAbout();
        QVERIFY(box);
        QCOMPARE(box->objectName(), u"frmABOUT"_s);
        QCOMPARE(box->windowTitle(), u"About: IRC Gridwick Version 2.0 (32-bit)"_s);
        // At 2220,1515 twips; client 5445x3900 twips, fixed.
        QCOMPARE(box->pos(), QPoint(148, 101));
        QCOMPARE(box->size(), QSize(363, 260));
        // Equal minimum and maximum sizes are what keep the user from resizing the box.
        QCOMPARE(box->minimumSize(), box->maximumSize());
        const Qt::WindowFlags flags = box->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        // Modeless: the main window stays usable.
        QVERIFY(!box->isModal());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        // A command of the main window still works while the box is open; its message box is the
        // first one recorded in this test.
        window().menus().MNU_HELPEND->trigger();
        QCOMPARE(m_fx.seam->boxes.size(), 1);

        // Title line 0,120 5415x255; notice 0,480 5535x255; text 600,840 4215x2535;
        // OK 1680,3480 2055x375.
        QCOMPARE(box->titleLine()->geometry(), QRect(0, 8, 361, 17));
        // 5535 / 15 = 369, which is 6 pixels wider than the 363 of the box, so the notice runs
        // past the right edge and its centred text sits 3 pixels right of the middle.
        QCOMPARE(box->rightsNotice()->geometry(), QRect(0, 32, 369, 17));
        QCOMPARE(box->history()->geometry(), QRect(40, 56, 281, 169));
        // 3480 / 15 = 232 and 375 / 15 = 25, so the button ends at 257, just inside the height of
        // 260.
        QCOMPARE(box->btnOK()->geometry(), QRect(112, 232, 137, 25));
        QCOMPARE(box->titleLine()->alignment(), Qt::AlignCenter);
        QCOMPARE(box->rightsNotice()->alignment(), Qt::AlignCenter);
        QVERIFY(box->titleLine()->text().contains(u"IRC Gridwick"));
        QVERIFY(box->titleLine()->text().contains(u"2.0"));
        QVERIFY(box->rightsNotice()->text().contains(u"Copyright"));
        QCOMPARE(box->btnOK()->text(), u"OK"_s);
        QCOMPARE(box->btnOK()->objectName(), u"btnOK"_s);

        QPlainTextEdit *history = box->history();
        QCOMPARE(history->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QVERIFY(!history->isReadOnly());
        const QString text = history->toPlainText();
        // Only key phrases are checked, so the wording between them can change without touching
        // this test.
        for (const QString &part :
             {u"Version 1.0"_s, u"Version 1.1"_s, u"Version 1.2"_s, u"Version 2.0"_s,
              u"free software"_s, u"pass it on"_s, u"GNU General Public License"_s,
              u"either version 3"_s, u"any later version"_s, u"WITHOUT ANY WARRANTY"_s,
              u"Suggestions"_s, u"requests for help"_s})
            QVERIFY2(text.contains(part), qPrintable(part));
        // More than the box shows at once: the user scrolls it.
        QVERIFY(history->verticalScrollBar()->maximum() > 0);
    }

    // The typed text marks this particular box, so a box that was closed and loaded again would be
    // noticed even if it looked the same.
    void secondAboutBringsTheOpenBoxForward()
    {
        window().show();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        AboutBox *box = openAbout();
        QVERIFY(box);
        box->history()->setPlainText(u"typed by the user"_s);
        // Puts the main window in front first; otherwise the last check would pass without the box
        // having been brought forward.
        window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window()));

        // Clears itself if the box is destroyed, which a plain pointer would not show.
        QPointer<AboutBox> watch = box;
        QCOMPARE(openAbout(), box);
        // Runs any deletion still waiting, so a box that was wrongly closed would be gone before
        // the checks below.
        deleteClosedWindows();
        QVERIFY(watch);
        QCOMPARE(aboutBoxesLoaded(), 1);
        // Not loaded again: what the user typed is still there.
        QCOMPARE(box->history()->toPlainText(), u"typed by the user"_s);
        QVERIFY(QTest::qWaitForWindowActive(box));
    }

    // The box takes the topmost state when it loads and keeps it. With "checked" true, it loads
    // topmost, the menu item is then unchecked, and choosing About again returns the same box,
    // still topmost.
    void topmostFollowsAlwaysOnTopAtLoad_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::newRow("Always On Top checked") << true;
        QTest::newRow("unchecked") << false;
    }
    void topmostFollowsAlwaysOnTopAtLoad()
    {
        QFETCH(bool, checked);
        window().menus().MNU_ONTOP->setChecked(checked);
        AboutBox *box = openAbout();
        QVERIFY(box);
        QCOMPARE(platform::isTopmost(box), checked);
        window().menus().MNU_ONTOP->setChecked(!checked);
        QCOMPARE(openAbout(), box);
        QCOMPARE(platform::isTopmost(box), checked);
    }

    // By keyboard: Tab leaves the text for OK (it would type a tab and keep the player in the
    // text for good), and Space on OK closes the box.
    void theAboutBoxByKeyboard()
    {
        window().show();
        AboutBox *box = openAbout();
        QVERIFY(box);
        // focusWidget() reports focus only within the active window, so the box must be active
        // before keys are sent.
        QVERIFY(QTest::qWaitForWindowActive(box));
        QPointer<AboutBox> watch = box;
        // Starts from the text, whichever control had the focus when the box loaded.
        box->history()->setFocus(Qt::OtherFocusReason);
        const QString text = box->history()->toPlainText();
        QTest::keyClick(box->history(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), box->btnOK());
        // Unchanged text shows that Tab moved the focus and was not typed as well.
        QCOMPARE(box->history()->toPlainText(), text);
        // Named for a screen reader, which has no caption to go by.
        QCOMPARE(box->history()->accessibleName(), u"History and licence"_s);
        QTest::keyClick(box->btnOK(), Qt::Key_Space);
        QVERIFY(!box->isVisible());
        deleteClosedWindows();
        QVERIFY(!watch);
    }

    void okAndTheCloseBoxUnloadIt_data()
    {
        QTest::addColumn<bool>("byOk");
        QTest::newRow("OK") << true;
        QTest::newRow("close box") << false;
    }
    // Both ways of closing must discard the box and what was typed in it, unlike a second About on
    // an open box, which keeps the text.
    void okAndTheCloseBoxUnloadIt()
    {
        QFETCH(bool, byOk);
        // A QPointer, because the box is destroyed before the test ends and the last checks must
        // see that.
        QPointer<AboutBox> box = openAbout();
        QVERIFY(box);
        box->history()->setPlainText(u"typed by the user"_s);
        if (byOk)
            QTest::mouseClick(box->btnOK(), Qt::LeftButton);
        else
            QVERIFY(box->close()); // what the close box sends
        QVERIFY(!box->isVisible());
        // Choosing "About" before the deletion has run still loads a fresh box.
        AboutBox *again = openAbout();
        QVERIFY(again);
        // The closed box still exists at this point, so a different address proves that a second
        // object was made.
        QVERIFY(again != box.data());
        QVERIFY(again->history()->toPlainText().contains(u"Version 1.0"));
        // Until this runs the old and the new box would both be counted, giving 2; afterwards only
        // the new one is left.
        deleteClosedWindows();
        QVERIFY(!box);
        QCOMPARE(aboutBoxesLoaded(), 1);
    }
};

// The class has Q_OBJECT in a .cpp file, so its moc output has to be included after the class
// definition.
GRIDWICK_TEST_MAIN(TestHelp)
#include "tst_help.moc"
