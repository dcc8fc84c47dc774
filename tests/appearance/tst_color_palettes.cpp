// The five colour settings: what each recolours when start-up applies it, the layout colours
// that stay when a stored value is out of range, the palette windows behind "Options", a
// swatch click, and what the window then shows.
#include "app/main_window.h"
#include "app/settings.h"
#include "app/startup.h"
#include "appearance/grid_line.h"
#include "appearance/palette.h"
#include "bridge/startup_dialog.h"
#include "platform/topmost.h"
#include "support/standin_irc.h"
#include "support/test_main.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <map>
#include <memory>

using namespace Qt::StringLiterals;
using appearance::ColorProperty;
using appearance::ColorSetting;
using appearance::paletteColor;
using appearance::PaletteWindow;

// Lets the data tables carry a ColorSetting in a column and QFETCH read it back. The macro has to
// stand at global scope, so it comes before the unnamed namespace.
Q_DECLARE_METATYPE(appearance::ColorSetting)

namespace {

// The layout's own background for the window, the two frames and the banner label, before any
// setting is applied.
const QColor kGrey(128, 128, 128);

// Edit boxes paint from the Base and Text roles, while labels and frames use Window and
// WindowText. shownColour needs the difference, or it would read a role that the element does not
// paint with.
bool isEditBox(const QWidget *w)
{
    return qobject_cast<const QLineEdit *>(w) || qobject_cast<const QPlainTextEdit *>(w);
}

// The colour an element shows for one property, in the active and the disabled group alike
// (an invalid colour when the two differ).
QColor shownColour(QWidget *w, ColorProperty property)
{
    // A grid line holds its colour itself and not in a palette, so there are no groups to compare.
    // The cast result is used directly: Line may be asked only of a GridLine.
    if (property == ColorProperty::Line)
        return dynamic_cast<GridLine *>(w)->color();
    const bool edit = isEditBox(w);
    const QPalette::ColorRole role = property == ColorProperty::Text
                                         ? (edit ? QPalette::Text : QPalette::WindowText)
                                         : (edit ? QPalette::Base : QPalette::Window);
    const QColor active = w->palette().color(QPalette::Active, role);
    // An invalid QColor equals no palette colour, so a recolouring that reached only the active
    // group fails the later comparison with paletteColor.
    return active == w->palette().color(QPalette::Disabled, role) ? active : QColor();
}

// Every element any setting recolours, by name and property.
using Colours = std::map<std::pair<QString, int>, QColor>;

// The style lays a faint shade over the inside of a frame: the board and the message window
// show their background a few steps darker than the colour they are given.
bool shadeOf(const QColor &shown, const QColor &colour)
{
    // The tolerance runs one way: a channel may be equal or up to 4 darker, but not lighter. For
    // 128 it accepts 124 to 128; for 0 it accepts only 0.
    auto close = [](int a, int b) { return a <= b && b - a <= 4; };
    return close(shown.red(), colour.red()) && close(shown.green(), colour.green()) &&
           close(shown.blue(), colour.blue());
}

// Counts with the tolerance of shadeOf, for areas inside a frame. QRect's bottom() and right() are
// the last row and column inside the rectangle, hence the <= in both loops.
int countShades(const QImage &image, const QRect &area, const QColor &colour)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += shadeOf(image.pixelColor(x, y), colour);
    return n;
}

// Counts exact matches only. Smoothed edges of text blend with the background and are not counted,
// so the tests mostly ask for more than zero and not for a fixed number.
int countPixels(const QImage &image, const QRect &area, const QColor &colour)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += image.pixelColor(x, y) == colour;
    return n;
}

// A file that cannot be opened reads as empty, so a comparison with formatted settings fails just
// as it would for wrong content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test row gets a fresh window. Most tests take a snapshot with colours(), change a stored
// index or click a swatch, then compare the whole map again. That shows an element which missed
// its colour and also one which was recoloured by mistake.
class TestColorPalettes : public QObject
{
    Q_OBJECT
private:
    // Owns the window under test. init() fills it and cleanup() empties it, so window() may be
    // called only between the two.
    testsupport::WindowFixture m_fx;

    MainWindow &window() { return *m_fx.window; }
    // findChild looks at descendants only, so the main window, itself a target of the background
    // setting, is matched by its own name first. An unknown name gives null, which the callers do
    // not expect.
    QWidget *element(const QString &name)
    {
        if (name == window().objectName())
            return &window();
        return window().findChild<QWidget *>(name);
    }

    // The property is part of the key because one element can belong to two settings: a cell such
    // as TSL has its text under Mark and its background under Back. Keyed by name alone, one entry
    // would overwrite the other.
    Colours colours()
    {
        Colours out;
        for (const ColorSetting s : appearance::kColorSettings)
            for (const appearance::ColorTarget &t : appearance::colorTargets(s)) {
                const QString name = QLatin1String(t.name);
                out[{name, int(t.property)}] = shownColour(element(name), t.property);
            }
        return out;
    }

    // Returns a reference into the live settings, so the same call serves for storing an index and
    // for reading it back. Writing here recolours nothing by itself.
    qint16 &field(ColorSetting s)
    {
        Settings &st = window().settings();
        switch (s) {
        case ColorSetting::Mark:
            return st.MarkColorIndex;
        case ColorSetting::Back:
            return st.BackColorIndex;
        case ColorSetting::Fore:
            return st.ForeColorIndex;
        case ColorSetting::Font:
            return st.FontColorIndex;
        case ColorSetting::FontBack:
            return st.FontBackColorIndex;
        }
        return st.MarkColorIndex;
    }

    // Maps a setting to the main window's own action, so the tests take the path of a user's
    // choice and do not create the palette window directly.
    QAction *menuItem(ColorSetting s)
    {
        const MainMenus &m = window().menus();
        switch (s) {
        case ColorSetting::Mark:
            return m.MNU_XOCOLOR;
        case ColorSetting::Back:
            return m.MNU_BKCOLOR;
        case ColorSetting::Fore:
            return m.MNU_FORECOLOR;
        case ColorSetting::Font:
            return m.MNU_FONTCOLOR;
        case ColorSetting::FontBack:
            return m.MNU_FONTBKCOLOR;
        }
        return nullptr;
    }

    // Chooses the setting's menu item and returns the palette window it shows.
    PaletteWindow *openPalette(ColorSetting s)
    {
        // The palette window is looked up right after this line, so the action's handler must have
        // created it by the time trigger() returns.
        menuItem(s)->trigger();
        PaletteWindow *w = window().colorPalettes().window(s);
        // A window that never appears is reported as null, like one that was never created, so
        // callers need a single check.
        if (w && !QTest::qWaitForWindowExposed(w))
            return nullptr;
        return w;
    }

    // Runs only the colour step of start-up, through the same hooks that runStartup is given. No
    // dialog or connection is needed.
    void applyStoredColours() { window().startupHooks().ApplyColorSettings(); }

    // A closed palette window is deleted later, not inside the click that closes it. This runs the
    // pending deletions, so that a QPointer can then tell whether the window is gone.
    static void deleteClosedWindows() { testsupport::WindowFixture::deleteClosedWindows(); }

    // The elements of each setting as the window names them, in the order they are set.
    static void addTargetColumns()
    {
        QTest::addColumn<ColorSetting>("setting");
        QTest::addColumn<QStringList>("targets");
    }
    // A second list, written out independently of appearance::colorTargets. The start-up test
    // compares the two, so a target that is added, dropped or moved in the table has to be changed
    // here as well.
    static QStringList targetsOf(ColorSetting s)
    {
        const QStringList cells = {u"TSL"_s, u"TSC"_s, u"TSR"_s, u"MSL"_s, u"MSC"_s,
                                   u"MSR"_s, u"BSL"_s, u"BSC"_s, u"BSR"_s};
        switch (s) {
        case ColorSetting::Mark:
            return cells + QStringList{u"lblGOVER:text"_s};
        case ColorSetting::Back:
            return QStringList{u"frmMAIN"_s, u"frameBOARD"_s, u"frameMESSAGE"_s, u"lblGOVER"_s} +
                   cells;
        case ColorSetting::Fore:
            return {u"frameBOARD:text"_s, u"frameMESSAGE:text"_s,
                    u"Line1"_s,           u"Line2"_s,
                    u"Line3"_s,           u"Line4"_s};
        case ColorSetting::Font:
            return {u"CHATLOG"_s, u"CHATSEND"_s};
        case ColorSetting::FontBack:
            return {u"CHATLOG"_s, u"CHATSEND"_s};
        }
        return {};
    }
    // The property a setting sets on a target; ":text" marks a text colour where the
    // setting's others are not.
    static ColorProperty propertyOf(ColorSetting s, const QString &target)
    {
        // The suffix is tested first, then the line names, and what is left follows the setting.
        // So "frameBOARD:text" gives Text, "Line1" gives Line, "frmMAIN" under Back gives
        // Background and "CHATLOG" under Font gives Text.
        if (target.endsWith(u":text"))
            return ColorProperty::Text;
        if (target.startsWith(u"Line"))
            return ColorProperty::Line;
        return s == ColorSetting::Back || s == ColorSetting::FontBack ? ColorProperty::Background
                                                                      : ColorProperty::Text;
    }
    // Takes the part before the first colon: "lblGOVER:text" becomes "lblGOVER". A target without
    // a colon comes back whole.
    static QString nameOf(const QString &target) { return target.section(u':', 0, 0); }

    // Changes the stored numbers only; the window keeps its colours until applyStoredColours()
    // runs.
    void setAllStored(int value)
    {
        for (const ColorSetting s : appearance::kColorSettings)
            field(s) = qint16(value);
    }

    static const char *settingName(ColorSetting s)
    {
        switch (s) {
        case ColorSetting::Mark:
            return "MarkColorIndex";
        case ColorSetting::Back:
            return "BackColorIndex";
        case ColorSetting::Fore:
            return "ForeColorIndex";
        case ColorSetting::Font:
            return "FontColorIndex";
        case ColorSetting::FontBack:
            return "FontBackColorIndex";
        }
        return "";
    }

private Q_SLOTS:
    // Qt Test calls this before every data row, not once per test function, so no row sees colours
    // or stored values left by another.
    void init()
    {
        QVERIFY(m_fx.init());
        QVERIFY(m_fx.makeWindow());
    }

    void cleanup() { m_fx.cleanup(); }

    // No start-up hook has run at this point, so these are the plain layout colours. The
    // out-of-range tests rely on them as the state that must remain.
    void layoutColoursBeforeAnySetting()
    {
        for (const char *grey : {"frmMAIN", "frameBOARD", "frameMESSAGE", "lblGOVER"})
            QCOMPARE(shownColour(element(QLatin1String(grey)), ColorProperty::Background), kGrey);
        QCOMPARE(shownColour(window().lblGOVER(), ColorProperty::Text), QColor(0, 0, 128));
        for (QLabel *cell : window().cells())
            QCOMPARE(shownColour(cell, ColorProperty::Text), QColor(0, 0, 192));
        QCOMPARE(window().gridLines()[0]->color(), QColor(Qt::black));
    }

    void startupAppliesEachSettingToItsTargetsInOrder_data()
    {
        addTargetColumns();
        QTest::addColumn<int>("index");
        // 0 and 15 are the two ends of the valid range and 7 lies between them, so an off-by-one
        // in the range check shows at either end.
        for (const ColorSetting s : appearance::kColorSettings)
            for (const int index : {0, 7, 15})
                QTest::addRow("%s %d", settingName(s), index) << s << targetsOf(s) << index;
    }
    void startupAppliesEachSettingToItsTargetsInOrder()
    {
        QFETCH(ColorSetting, setting);
        QFETCH(QStringList, targets);
        QFETCH(int, index);
        // The table the code follows holds the targets in this order.
        QStringList inTable;
        for (const appearance::ColorTarget &t : appearance::colorTargets(setting)) {
            const QString name = QLatin1String(t.name);
            // Checked before any colour is read, because shownColour uses the widget without a
            // null test.
            QVERIFY2(element(name), t.name);
            inTable << name;
        }
        QStringList names;
        for (const QString &t : targets)
            names << nameOf(t);
        QCOMPARE(inTable, names);

        const Colours before = colours();
        const QColor frameGover = window().frameGOVER()->palette().color(QPalette::Window);
        const QColor buttonFace = window().btnOPTIONS()->palette().color(QPalette::Button);
        const QColor buttonText = window().btnOPTIONS()->palette().color(QPalette::ButtonText);
        // 16 is just past the last valid index, so the other settings apply nothing and any change
        // on the window comes from the one under test.
        setAllStored(16);
        field(setting) = qint16(index);
        applyStoredColours();

        Colours expected = before;
        for (const QString &t : targets) {
            const ColorProperty p = propertyOf(setting, t);
            QCOMPARE(shownColour(element(nameOf(t)), p), paletteColor(index));
            // Only this setting's entries are replaced in the snapshot. The full comparison below
            // then covers its targets and all the others in one step.
            expected[{nameOf(t), int(p)}] = paletteColor(index);
        }
        // The other settings' targets, and everything that is never recoloured, keep theirs.
        QCOMPARE(colours(), expected);
        QCOMPARE(window().frameGOVER()->palette().color(QPalette::Window), frameGover);
        // Qt widgets inherit palette changes from their parents, so recolouring the main window
        // could spill over to its buttons. Their colours must be the ones read before the change.
        for (QPushButton *button : {window().btnOPTIONS(), window().btnDONE()}) {
            QCOMPARE(button->palette().color(QPalette::Button), buttonFace);
            QCOMPARE(button->palette().color(QPalette::ButtonText), buttonText);
        }
        // Start-up stores nothing.
        QCOMPARE(int(field(setting)), index);
    }

    void outOfRangeAppliesNothingForThatSetting_data()
    {
        QTest::addColumn<ColorSetting>("setting");
        QTest::addColumn<int>("stored");
        // 16 and -1 are the nearest values outside 0 to 15. The two extra rows below use the
        // limits of qint16, the type of the stored fields.
        for (const ColorSetting s : appearance::kColorSettings)
            for (const int stored : {16, -1})
                QTest::addRow("%s %d", settingName(s), stored) << s << stored;
        QTest::newRow("MarkColorIndex 32767") << ColorSetting::Mark << 32767;
        QTest::newRow("BackColorIndex -32768") << ColorSetting::Back << -32768;
    }
    void outOfRangeAppliesNothingForThatSetting()
    {
        QFETCH(ColorSetting, setting);
        QFETCH(int, stored);
        const Colours layout = colours();
        setAllStored(4); // teal, which no layout colour is
        field(setting) = qint16(stored);
        applyStoredColours();

        const auto own = appearance::colorTargets(setting);
        for (const auto &[key, colour] : colours()) {
            bool ofThisSetting = false;
            // Name and property must both match. With Mark at 16 and the rest at 4, the text of
            // TSL keeps its layout colour while its background turns teal through Back.
            for (const appearance::ColorTarget &t : own)
                ofThisSetting = ofThisSetting || (QLatin1String(t.name) == key.first &&
                                                  int(t.property) == key.second);
            const QByteArray what = key.first.toLatin1();
            if (ofThisSetting)
                QVERIFY2(colour == layout.at(key), what.constData());
            else
                QVERIFY2(colour == paletteColor(4), what.constData());
        }
        // The bad value stays as it was stored; start-up neither clamps it nor replaces it with a
        // default.
        QCOMPARE(int(field(setting)), stored);
    }

    void theWindowShowsTheAppliedColours()
    {
        Settings &s = window().settings();
        // Each setting gets a different index, so a pixel found below can be traced to one setting
        // alone.
        s.BackColorIndex = 5;     // green
        s.ForeColorIndex = 9;     // red
        s.FontColorIndex = 15;    // white
        s.FontBackColorIndex = 3; // navy
        s.MarkColorIndex = 14;    // yellow
        // The mark and font colours reach the image only where text is drawn, so the cell and both
        // edit boxes need some content before the window is grabbed.
        window().cells()[0]->setText(u"X"_s);
        window().CHATLOG()->setPlainText(u"WWWWWWWW"_s);
        window().CHATSEND()->setText(u"WWWWWWWW"_s);
        applyStoredColours();
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        const QImage image = window().grab().toImage();
        // Turns a rectangle in a widget's coordinates into window coordinates. These match image
        // pixels only at a device pixel ratio of 1.
        auto at = [&](QWidget *w, const QRect &r) {
            return QRect(w->mapTo(&window(), r.topLeft()), r.size());
        };

        // The window between the board and the message window; the board inside its frame.
        QCOMPARE(image.pixelColor(228, 100), paletteColor(5));
        QVERIFY(shadeOf(image.pixelColor(at(window().frameBOARD(), QRect(10, 100, 1, 1)).topLeft()),
                        paletteColor(5)));
        QVERIFY(
            shadeOf(image.pixelColor(at(window().frameMESSAGE(), QRect(4, 140, 1, 1)).topLeft()),
                    paletteColor(5)));
        // The banner keeps the grey of its frame around a label of the background colour.
        QVERIFY(countPixels(image, at(window().lblGOVER(), window().lblGOVER()->rect()),
                            paletteColor(5)) > 0);
        // The mark setting also colours the banner's text, so its yellow must appear inside the
        // label as well as in the cell.
        QVERIFY(countPixels(image, at(window().lblGOVER(), window().lblGOVER()->rect()),
                            paletteColor(14)) > 0);
        // Captions and lines in the foreground colour.
        QVERIFY(countPixels(image, at(window().frameBOARD(), QRect(0, 0, 120, 14)),
                            paletteColor(9)) > 0);
        QVERIFY(countPixels(image, at(window().frameMESSAGE(), QRect(0, 0, 120, 14)),
                            paletteColor(9)) > 0);
        for (GridLine *line : window().gridLines())
            QCOMPARE(image.pixelColor(at(line, QRect(0, 0, 1, 1)).topLeft()), paletteColor(9));
        // The mark, and the message window's text on its own background.
        QVERIFY(countPixels(image, at(window().cells()[0], QRect(1, 1, 63, 53)), paletteColor(14)) >
                0);
        for (QWidget *edit : {static_cast<QWidget *>(window().CHATLOG()),
                              static_cast<QWidget *>(window().CHATSEND())}) {
            // Trims 3 pixels for the frame, and 20 on the right, where a QPlainTextEdit has its
            // vertical scroll bar. Otherwise pixels that are not the text area would be searched
            // too.
            const QRect inside = at(edit, edit->rect().adjusted(3, 3, -20, -3));
            QVERIFY2(countPixels(image, inside, paletteColor(3)) > 0,
                     qPrintable(edit->objectName()));
            QVERIFY2(countPixels(image, inside, paletteColor(15)) > 0,
                     qPrintable(edit->objectName()));
        }
    }

    void startupFromTheSettingsFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        // Back, fore, font, font back, mark: the palette index shown, or -1 for the layout.
        QTest::addColumn<QList<int>>("shown");
        QTest::newRow("all 0: black")
            << QByteArray("0,0,0,0,0,0,0\r\n") << QList<int>{0, 0, 0, 0, 0};
        // The five colours are the third to seventh numbers of the line: Back 16, Fore -1, Font 2,
        // font back 16, Mark -1. Only the 2 is in range, so only the font changes. The row above
        // uses commas and this one spaces, so both separators must be read.
        QTest::newRow("16 and -1 keep the layout, the others apply")
            << QByteArray("0 0 16 -1 2 16 -1\r\n") << QList<int>{-1, -1, 2, -1, -1};
        // An empty array means that no file is written at all, not that an empty one is.
        QTest::newRow("no file: the defaults") << QByteArray() << QList<int>{8, 3, 0, 7, 12};
    }
    void startupFromTheSettingsFile()
    {
        QFETCH(QByteArray, file);
        QFETCH(QList<int>, shown);
        // The QFile closes at the end of this block, which puts the content on disk before
        // start-up reads it.
        if (!file.isEmpty()) {
            QFile f(kSettingsFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file);
        }
        const Colours layout = colours();
        testsupport::StandinIrc irc;
        QVERIFY(irc.start());
        // Clicks OK in the start-up dialog once it is open.
        QTimer driver;
        driver.setInterval(5);
        // runStartup does not return while its modal dialog is open, so the click has to come from
        // a timer running inside the dialog's event loop. The timer stops before clicking, so OK
        // is pressed once.
        connect(&driver, &QTimer::timeout, this, [&] {
            if (auto *d = qobject_cast<StartupDialog *>(QApplication::activeModalWidget())) {
                driver.stop();
                QTest::mouseClick(d->btnOK(), Qt::LeftButton);
            }
        });
        driver.start();
        QCOMPARE(runStartup(window(), window().startupHooks()), StartupOutcome::Shown);

        // Follows the order of the "shown" column, since order[i] and shown[i] are read together
        // below. Changing one without the other would check the wrong elements.
        const ColorSetting order[] = {ColorSetting::Back, ColorSetting::Fore, ColorSetting::Font,
                                      ColorSetting::FontBack, ColorSetting::Mark};
        for (int i = 0; i < 5; ++i)
            for (const appearance::ColorTarget &t : appearance::colorTargets(order[i])) {
                const QString name = QLatin1String(t.name);
                const QColor want =
                    shown[i] < 0 ? layout.at({name, int(t.property)}) : paletteColor(shown[i]);
                QVERIFY2(shownColour(element(name), t.property) == want, t.name);
            }
    }

    void swatchClickRecoloursStoresAndUnloads_data()
    {
        addTargetColumns();
        QTest::addColumn<int>("k");
        QTest::addColumn<int>("storedBefore");
        // Swatches count from 1 and stored indexes from 0: CLR1 stores 0, CLR9 stores 8 and CLR16
        // stores 15. The earlier value is out of range in two rows and valid in the third, and it
        // must not affect the result.
        for (const ColorSetting s : appearance::kColorSettings) {
            QTest::addRow("%s CLR1 after 16", settingName(s)) << s << targetsOf(s) << 1 << 16;
            QTest::addRow("%s CLR9 after -1", settingName(s)) << s << targetsOf(s) << 9 << -1;
            QTest::addRow("%s CLR16 after 3", settingName(s)) << s << targetsOf(s) << 16 << 3;
        }
    }
    void swatchClickRecoloursStoresAndUnloads()
    {
        QFETCH(ColorSetting, setting);
        QFETCH(QStringList, targets);
        QFETCH(int, k);
        QFETCH(int, storedBefore);
        // Stored but not applied, so the snapshot below still holds the layout colours, and the
        // click alone must bring the new ones.
        field(setting) = qint16(storedBefore);
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        const Colours before = colours();

        // A QPointer turns null when its window is deleted, which lets the test tell a closed
        // window from a deleted one further down.
        QPointer<PaletteWindow> palette = openPalette(setting);
        QVERIFY(palette);
        QLabel *swatch = palette->swatch(k);
        QCOMPARE(swatch->objectName(), u"CLR%1"_s.arg(k));
        const QColor picked = swatch->palette().color(QPalette::Window);
        QCOMPARE(picked, paletteColor(k - 1));
        QTest::mouseClick(swatch, Qt::LeftButton);

        Colours expected = before;
        for (const QString &t : targets) {
            const ColorProperty p = propertyOf(setting, t);
            QCOMPARE(shownColour(element(nameOf(t)), p), picked);
            expected[{nameOf(t), int(p)}] = picked;
        }
        QCOMPARE(colours(), expected);
        QCOMPARE(int(field(setting)), k - 1);
        // Unloaded: closed at once, gone once deletions run; the next choice loads anew.
        QVERIFY(!palette->isVisible());
        QVERIFY(!window().colorPalettes().window(setting));
        deleteClosedWindows();
        QVERIFY(!palette);

        // The index is in memory only, until the next save writes it.
        QVERIFY(!QFile::exists(kSettingsFile));
        // Copied before the exit, so the file is compared with the settings as the click left
        // them.
        Settings expectedFile = window().settings();
        window().menus().MNU_EXIT->trigger();
        QCOMPARE(m_fx.seam->endStatus, std::optional<int>(0));
        QCOMPARE(readFile(kSettingsFile), formatSettings(expectedFile));
        // The spaces around the number stop 0 from matching inside a 10, for example.
        QVERIFY(formatSettings(expectedFile).contains(" " + QByteArray::number(k - 1) + " "));
    }

    void pressOutsideOrAnotherButtonPicksNothing()
    {
        PaletteWindow *palette = openPalette(ColorSetting::Back);
        QVERIFY(palette);
        const Colours before = colours();
        QTest::mouseClick(palette->swatch(3), Qt::RightButton);
        // Pressed on one swatch, released over another: no click.
        QTest::mousePress(palette->swatch(4), Qt::LeftButton);
        // The point is relative to swatch 4, which starts at x = 72 and is 25 wide. 72 + 40 = 112
        // lies in swatch 5, which starts at x = 96.
        QTest::mouseRelease(palette->swatch(4), Qt::LeftButton, {}, QPoint(40, 12));
        QCOMPARE(colours(), before);
        QCOMPARE(window().settings().BackColorIndex, qint16(8));
        QVERIFY(palette->isVisible());
    }

    void paletteWindowLayout()
    {
        PaletteWindow *palette = openPalette(ColorSetting::Fore);
        QVERIFY(palette);
        QCOMPARE(palette->objectName(), u"frmFRCLR"_s);
        QCOMPARE(palette->windowTitle(), u"Color Selection"_s);
        QVERIFY(palette->isWindow());
        QVERIFY(palette->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(!palette->isModal());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        // At 3600,3000 twips, 2895x735 twips, fixed.
        QCOMPARE(palette->pos(), QPoint(240, 200));
        // One pixel is 15 twips: 2895 / 15 = 193 and 735 / 15 = 49. That is also seven steps of 24
        // plus one swatch of 25 across, and one step plus one swatch down.
        QCOMPARE(palette->size(), QSize(193, 49));
        QCOMPARE(palette->minimumSize(), palette->maximumSize());
        QCOMPARE(palette->palette().color(QPalette::Window), QColor(Qt::black));

        const QImage image = palette->grab().toImage();
        for (int k = 1; k <= 16; ++k) {
            QLabel *swatch = palette->swatch(k);
            // 375x375 twips, 360 twips apart, rows of eight.
            QCOMPARE(swatch->size(), QSize(25, 25));
            // For k = 10 the column is 9 % 8 = 1 and the row 9 / 8 = 1, so the swatch sits at
            // 24,24.
            QCOMPARE(swatch->pos(), QPoint(24 * ((k - 1) % 8), 24 * ((k - 1) / 8)));
            QCOMPARE(swatch->frameShape(), QFrame::Box);
            QCOMPARE(image.pixelColor(swatch->geometry().center()), paletteColor(k - 1));
        }
        // Neighbours share their border line; the swatches cover the window to its edges.
        QCOMPARE(image.pixelColor(24, 12), QColor(Qt::black));
        // Row 24 is the last row of CLR1 and the first of CLR9, as column 24 is shared by CLR1 and
        // CLR2. The point 192,48 is the last pixel of the 193x49 window.
        QCOMPARE(image.pixelColor(12, 24), QColor(Qt::black));
        QCOMPARE(image.pixelColor(192, 48), QColor(Qt::black));
        QCOMPARE(palette->childrenRect(), palette->rect());
    }

    void topmostRuleWhenAPaletteWindowLoads_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::newRow("Always On Top checked") << true;
        QTest::newRow("unchecked") << false;
    }
    void topmostRuleWhenAPaletteWindowLoads()
    {
        QFETCH(bool, checked);
        // Set before the palette opens, because the topmost state is decided when the window
        // loads.
        window().menus().MNU_ONTOP->setChecked(checked);
        PaletteWindow *palette = openPalette(ColorSetting::Mark);
        QVERIFY(palette);
        QCOMPARE(platform::isTopmost(palette), checked);
        // Later toggles do not reach the open window.
        window().menus().MNU_ONTOP->setChecked(!checked);
        QCOMPARE(platform::isTopmost(palette), checked);
    }

    void choosingTheItemAgainBringsTheOpenWindowForward()
    {
        window().show();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        PaletteWindow *first = openPalette(ColorSetting::Back);
        QVERIFY(first);
        QVERIFY(!platform::isTopmost(first));
        QVERIFY(QTest::qWaitForWindowActive(first));

        // A click on the main window leaves the palette window open.
        window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        QTest::mouseClick(window().CHATSEND(), Qt::LeftButton);
        QVERIFY(first->isVisible());

        // Were it loaded again, it would now follow the topmost rule.
        window().menus().MNU_ONTOP->setChecked(true);
        // Equal pointers alone would not prove that the window was kept, since a new one could get
        // the address of a deleted one. The watch turns null if the first was deleted.
        QPointer<PaletteWindow> watch = first;
        QCOMPARE(openPalette(ColorSetting::Back), first);
        deleteClosedWindows();
        QVERIFY(watch);
        QVERIFY(!platform::isTopmost(first));
        QVERIFY(first->isVisible());
        QVERIFY(QTest::qWaitForWindowActive(first));
        // topLevelWidgets() lists hidden windows too, so a second copy that was created but not
        // shown would also be counted.
        int backWindows = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            backWindows += w->objectName() == u"frmBKCLR"_s;
        QCOMPARE(backWindows, 1);
    }

    void severalPaletteWindowsAtOnce()
    {
        const std::pair<ColorSetting, QString> windows[] = {
            {ColorSetting::Mark, u"frmXOC"_s},
            {ColorSetting::Back, u"frmBKCLR"_s},
            {ColorSetting::Fore, u"frmFRCLR"_s},
            {ColorSetting::Font, u"frmFNTC"_s},
            {ColorSetting::FontBack, u"frmFNTBK"_s}};
        // A set drops duplicates, so a size of 5 means that the five choices gave five separate
        // windows.
        QSet<PaletteWindow *> open;
        for (const auto &[setting, name] : windows) {
            PaletteWindow *w = openPalette(setting);
            QVERIFY(w);
            QCOMPARE(w->objectName(), name);
            open.insert(w);
        }
        QCOMPARE(open.size(), 5);
        for (PaletteWindow *w : open) {
            QVERIFY(w->isVisible());
            // All five lie on top of each other. The click below still reaches the right one,
            // because QTest sends it to the swatch itself and not to whatever is in front.
            QCOMPARE(w->pos(), QPoint(240, 200));
        }
        // Picking in one unloads that one alone.
        QTest::mouseClick(window().colorPalettes().window(ColorSetting::Font)->swatch(2),
                          Qt::LeftButton);
        QCOMPARE(window().settings().FontColorIndex, qint16(1));
        for (const auto &[setting, name] : windows)
            QCOMPARE(window().colorPalettes().window(setting) != nullptr,
                     setting != ColorSetting::Font);
        // The main window's menus stay usable meanwhile.
        window().menus().MNU_BOARDONLY->trigger();
        QCOMPARE(window().settings().BoardOnly, qint16(1));
    }

    void sameColourForMarksAndBackgroundIsAllowed()
    {
        window().cells()[0]->setText(u"X"_s);
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        // Swatch 5 stores index 4. The first palette unloads on its click, so the two choices
        // follow one another.
        QTest::mouseClick(openPalette(ColorSetting::Back)->swatch(5), Qt::LeftButton);
        QTest::mouseClick(openPalette(ColorSetting::Mark)->swatch(5), Qt::LeftButton);
        QCOMPARE(window().settings().BackColorIndex, qint16(4));
        QCOMPARE(window().settings().MarkColorIndex, qint16(4));
        // The mark is there and cannot be seen: its cell shows the board's colour alone.
        QCOMPARE(window().cells()[0]->text(), u"X"_s);
        const QImage image = window().grab().toImage();
        // Below the frame's top border, which runs through the top row of cells.
        const QRect inside(window().cells()[0]->mapTo(&window(), QPoint(1, 4)), QSize(63, 50));
        // Every pixel of the 63x50 area must be a shade of the one colour, 3150 in all. A single
        // visible stroke of the mark would lower the count.
        QCOMPARE(countShades(image, inside, paletteColor(4)), inside.width() * inside.height());
    }

    void marksOnTheBoardRecolourAtOnce()
    {
        QLabel *tsl = window().cells()[0];
        QLabel *bsr = window().cells()[8];
        tsl->setText(u"X"_s);
        window().cells()[4]->setText(u"O"_s);
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        auto cellArea = [&](QLabel *cell) {
            return QRect(cell->mapTo(&window(), QPoint(1, 1)), QSize(63, 53));
        };
        // Shows that the mark is really drawn in its layout colour first. Without this, the count
        // of zero after the click could simply mean that no mark was painted.
        QVERIFY(countPixels(window().grab().toImage(), cellArea(tsl), QColor(0, 0, 192)) > 0);

        QTest::mouseClick(openPalette(ColorSetting::Mark)->swatch(10), Qt::LeftButton);
        QImage image = window().grab().toImage();
        QCOMPARE(countPixels(image, cellArea(tsl), QColor(0, 0, 192)), 0);
        QVERIFY(countPixels(image, cellArea(tsl), paletteColor(9)) > 0);
        // A mark placed later takes the same colour.
        bsr->setText(u"O"_s);
        // A grabbed image does not follow the window, so it is taken again after each change.
        image = window().grab().toImage();
        QVERIFY(countPixels(image, cellArea(bsr), paletteColor(9)) > 0);

        // The banner's text takes the mark colour while it is hidden, and shows it when shown.
        window().frameGOVER()->hide();
        // The palette from the first choice was unloaded by its click, so this opens a new one.
        // Swatch 12 stands for index 11.
        QTest::mouseClick(openPalette(ColorSetting::Mark)->swatch(12), Qt::LeftButton);
        QCOMPARE(shownColour(window().lblGOVER(), ColorProperty::Text), paletteColor(11));
        window().frameGOVER()->show();
        image = window().grab().toImage();
        const QRect banner(window().lblGOVER()->mapTo(&window(), QPoint(0, 0)),
                           window().lblGOVER()->size());
        QVERIFY(countPixels(image, banner, paletteColor(11)) > 0);
        // The layout's text colour must be gone from the banner, not merely joined by the new one.
        QVERIFY(countPixels(image, banner, QColor(0, 0, 128)) == 0);
    }
};

// The class with Q_OBJECT is defined in this source file, so its .moc has to be included at the
// end, after the class is complete.
GRIDWICK_TEST_MAIN(TestColorPalettes)
#include "tst_color_palettes.moc"
