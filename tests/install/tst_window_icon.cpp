// The main window carries the icon that the menu entry installs, from the embedded resource,
// so the title bar and the task bar show the same picture wherever the game runs from.
#include "support/test_main.h"

#include "app/main_window.h"
#include "platform/seam.h"

#include <QIcon>
#include <QImage>

class TestWindowIcon : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void windowShowsTheInstalledIcon()
    {
        QtUiSeam seam;
        MainWindow window(seam);
        const QIcon icon = window.windowIcon();
        QVERIFY(!icon.isNull());
        QVERIFY(icon.availableSizes().contains(QSize(32, 32)));

        const QImage installed(QStringLiteral(GRIDWICK_ICON_PNG));
        QCOMPARE(installed.size(), QSize(32, 32));
        const QImage shown =
            icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(shown, installed.convertToFormat(QImage::Format_ARGB32));
    }
};

GRIDWICK_TEST_MAIN(TestWindowIcon)
#include "tst_window_icon.moc"
