// The focus ring: black or white against the background, shown around the focused control
// once the focus moves by keyboard, gone when a click moves it, never around a widget that
// draws its own mark.
#include "platform/focus_ring.h"
#include "support/test_main.h"

#include <QApplication>
#include <QFocusFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestFocusRing : public QObject
{
    Q_OBJECT
private:
    struct Window
    {
        QWidget window;
        QLineEdit *line = new QLineEdit(&window);
        QPushButton *first = new QPushButton(u"First"_s, &window);
        QPushButton *second = new QPushButton(u"Second"_s, &window);
        QPushButton *ownMark = new QPushButton(u"Own mark"_s, &window);

        explicit Window(const QColor &background)
        {
            QPalette palette = window.palette();
            palette.setColor(QPalette::Window, background);
            window.setPalette(palette);
            window.setAutoFillBackground(true);
            window.resize(300, 120);
            line->setGeometry(10, 10, 120, 24);
            first->setGeometry(10, 50, 100, 25);
            second->setGeometry(150, 50, 100, 25);
            ownMark->setGeometry(10, 85, 100, 25);
            ownMark->setProperty(platform::FocusRings::kDrawsOwnFocusMark, true);
            QWidget::setTabOrder(line, first);
            QWidget::setTabOrder(first, second);
            QWidget::setTabOrder(second, ownMark);
        }
    };

    // The ring's pixels: the two-pixel band right outside the control, read off the window.
    static QList<QColor> ringPixels(Window &w, QWidget *control)
    {
        const QImage image = w.window.grab().toImage();
        const QRect r = control->geometry();
        return {image.pixelColor(r.center().x(), r.top() - 1),
                image.pixelColor(r.center().x(), r.top() - 2),
                image.pixelColor(r.center().x(), r.bottom() + 1),
                image.pixelColor(r.left() - 1, r.center().y()),
                image.pixelColor(r.right() + 2, r.center().y())};
    }

private Q_SLOTS:
    void contrastingMark_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("mark");
        // Every colour of the game's palette, and the designed grey.
        const struct
        {
            const char *name;
            QColor colour;
            Qt::GlobalColor mark;
        } rows[] = {
            {"black", QColor(0, 0, 0), Qt::white},
            {"maroon", QColor(128, 0, 0), Qt::white},
            {"purple", QColor(128, 0, 128), Qt::white},
            {"navy", QColor(0, 0, 128), Qt::white},
            {"teal", QColor(0, 128, 128), Qt::white},
            {"green", QColor(0, 128, 0), Qt::white},
            {"olive", QColor(128, 128, 0), Qt::black},
            {"silver", QColor(192, 192, 192), Qt::black},
            {"grey", QColor(128, 128, 128), Qt::black},
            {"red", QColor(255, 0, 0), Qt::black},
            {"magenta", QColor(255, 0, 255), Qt::black},
            {"blue", QColor(0, 0, 255), Qt::white},
            {"cyan", QColor(0, 255, 255), Qt::black},
            {"lime", QColor(0, 255, 0), Qt::black},
            {"yellow", QColor(255, 255, 0), Qt::black},
            {"white", QColor(255, 255, 255), Qt::black},
            {"the cells' blue text", QColor(0, 0, 192), Qt::white},
        };
        for (const auto &row : rows)
            QTest::newRow(row.name) << row.colour << QColor(row.mark);
    }
    void contrastingMark()
    {
        QFETCH(QColor, background);
        QFETCH(QColor, mark);
        QCOMPARE(platform::contrastingMark(background), mark);
    }

    void ringFollowsTheKeyboardNotTheMouse_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("ring");
        QTest::newRow("grey: black") << QColor(128, 128, 128) << QColor(Qt::black);
        QTest::newRow("navy: white") << QColor(0, 0, 128) << QColor(Qt::white);
    }
    void ringFollowsTheKeyboardNotTheMouse()
    {
        QFETCH(QColor, background);
        QFETCH(QColor, ring);
        platform::FocusRings rings;
        qApp->installEventFilter(&rings);
        Window w(background);
        w.line->setFocus(Qt::OtherFocusReason);
        w.window.show();
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        // Focus set by the program at first: no ring.
        QCOMPARE(rings.ringed(), nullptr);

        QTest::keyClick(w.line, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w.first);
        QCOMPARE(rings.ringed(), w.first);
        QVERIFY(rings.keyboardMode());
        for (const QColor &pixel : ringPixels(w, w.first))
            QCOMPARE(pixel, ring);

        QTest::keyClick(w.first, Qt::Key_Tab);
        QCOMPARE(rings.ringed(), w.second);
        for (const QColor &pixel : ringPixels(w, w.first))
            QCOMPARE(pixel, background);

        // A widget that marks itself gets none.
        QTest::keyClick(w.second, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w.ownMark);
        QCOMPARE(rings.ringed(), nullptr);

        // A click: the mouse player sees no ring, also when the program moves the focus next.
        QTest::mouseClick(w.first, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), w.first);
        QCOMPARE(rings.ringed(), nullptr);
        QVERIFY(!rings.keyboardMode());
        w.second->setFocus(Qt::OtherFocusReason);
        QCOMPARE(rings.ringed(), nullptr);
        for (const QColor &pixel : ringPixels(w, w.second))
            QCOMPARE(pixel, background);

        // Shift+Tab is the keyboard too; then the program's own moves keep the ring.
        QTest::keyClick(w.second, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(rings.ringed(), w.first);
        w.line->setFocus(Qt::OtherFocusReason);
        QCOMPARE(rings.ringed(), w.line);
        qApp->removeEventFilter(&rings);
    }

    void ringLetsGoOfADeletedControl()
    {
        platform::FocusRings rings;
        qApp->installEventFilter(&rings);
        Window w(QColor(128, 128, 128));
        w.window.show();
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        w.line->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(w.line, Qt::Key_Tab);
        QCOMPARE(rings.ringed(), w.first);
        // The control goes while the ring is around it; the ring goes on with the next one.
        delete w.first;
        w.first = nullptr;
        QCOMPARE(rings.ringed(), nullptr);
        w.line->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(w.line, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w.second);
        QCOMPARE(rings.ringed(), w.second);
        qApp->removeEventFilter(&rings);
    }

    void ringGoesWithItsWindow()
    {
        platform::FocusRings rings;
        qApp->installEventFilter(&rings);
        {
            Window w(QColor(128, 128, 128));
            w.window.show();
            QVERIFY(QTest::qWaitForWindowActive(&w.window));
            w.line->setFocus(Qt::OtherFocusReason);
            QTest::keyClick(w.line, Qt::Key_Tab);
            QCOMPARE(rings.ringed(), w.first);
        }
        // The window and the ring in it are gone; the next window gets a ring of its own.
        QCOMPARE(rings.ringed(), nullptr);
        Window next(QColor(0, 0, 128));
        next.window.show();
        QVERIFY(QTest::qWaitForWindowActive(&next.window));
        next.line->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(next.line, Qt::Key_Tab);
        QCOMPARE(rings.ringed(), next.first);
        qApp->removeEventFilter(&rings);
    }
};

GRIDWICK_TEST_MAIN(TestFocusRing)
#include "tst_focus_ring.moc"
