// The X driver (tools/xdrive) on the real game under Xvfb, beside a stand-in IRC client that
// prints every command line the game sends: what it types arrives byte for byte, windows are
// found by process and exact title, places line up between the window and the screen, and a
// window closed the window manager's way ends the game through its closing path.
#include "link/link_namespace.h"
#include "support/test_main.h"
#include "xdrive/xdrive.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using xdrive::XPlayer;
using xdrive::XSession;
namespace title = xdrive::title;
namespace place = xdrive::place;

namespace {

// One game through its start-up on an X server of its own, and the stand-in it links to.
struct Run
{
    XSession x;
    XPlayer player{u"alice"_s, testsupport::binDir()};
    QProcess standin;
    QByteArray heard;
    QString main;

    ~Run()
    {
        player.stop();
        if (standin.state() != QProcess::NotRunning) {
            standin.terminate();
            standin.waitForFinished(10000);
        }
    }

    bool start(bool windowManager, QString *error)
    {
        if (!x.start(error) || (windowManager && !x.startWindowManager(error)))
            return false;
        // The stand-in serves "mIRC"/"command" in the player's login scope.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_s, player.runtimeDir());
        standin.setProcessEnvironment(env);
        QObject::connect(&standin, &QProcess::readyReadStandardOutput, &standin,
                         [this] { heard += standin.readAllStandardOutput(); });
        standin.start(testsupport::binDir() + u"/gridwick-link"_s,
                      {u"serve"_s, u"mIRC"_s, u"command"_s});
        const QString socket =
            gwlink::socketPath({player.runtimeDir() + u"/gridwick-link"_s}, u"mIRC"_s)
                .value_or(QString());
        if (!standin.waitForStarted() ||
            !xdrive::waitUntil([&] { return QFile::exists(socket); })) {
            *error = u"the stand-in does not serve mIRC"_s;
            return false;
        }
        if (!player.startGame(x, error))
            return false;
        const QString dialog = x.waitForWindow(player.gamePid(), title::kStartUp);
        if (dialog.isEmpty()) {
            *error = u"no \"Start Up\" box"_s;
            return false;
        }
        // A click before the dialog takes input does nothing: click again then.
        for (int attempt = 0; attempt < 6 && main.isEmpty(); ++attempt) {
            x.clickTwips(dialog, xdrive::middle(place::kDialogOk));
            main = x.waitForWindow(player.gamePid(), title::kMain, 5000);
        }
        if (main.isEmpty() ||
            !xdrive::waitUntil([&] { return heard.contains("\t/%grwdoor = open\n"); })) {
            QStringList titles;
            for (const auto &w : x.windowsOf(player.gamePid()))
                titles << w.second;
            *error = u"no main window after OK (windows: %1; the game said: %2); the stand-in "
                     u"heard: %3"_s.arg(titles.join(u", "_s), player.gameOutput(),
                                        QString::fromUtf8(heard));
            return false;
        }
        return true;
    }
};

} // namespace

class TestXDrive : public QObject
{
    Q_OBJECT
    std::unique_ptr<Run> m_run;

private Q_SLOTS:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "xdotool", "xprop", "openbox"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(u"%1 is not installed (./run setup)"_s.arg(QLatin1String(tool))));
        }
        m_run = std::make_unique<Run>();
        QString error;
        QVERIFY2(m_run->start(true, &error), qPrintable(error));
    }
    void cleanupTestCase() { m_run.reset(); }

    // Typed into CHATSEND and sent with Return: the data line carries the text unchanged, and
    // the log has it (no nick yet: the stand-in delivers none).
    void typedTextArrivesUnchanged_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("blanks, inner and trailing") << u"  two  blanks and a trailing one  "_s;
        QTest::newRow("Latin-1 letters") << u"Grüße aus Köln, café à côté"_s;
        QTest::newRow("beyond Latin-1") << u"Zażółć gęślą jaźń — 3 € ☺"_s;
        // With the rows before, more letters than the keyboard map has spare key codes.
        QTest::newRow("key codes taken back") << u"ŋ ĸ ☻ ☹ ♠ ♣ ♥ ♦ and 𝄞, then ż again"_s;
        QTest::newRow("what a command line would read") << u"-- -x +y 'q' \"dq\" \\ $HOME ;"_s;
    }
    void typedTextArrivesUnchanged()
    {
        QFETCH(QString, text);
        Run &run = *m_run;
        const qsizetype from = run.heard.size();
        QVERIFY(run.x.clickTwips(run.main, xdrive::middle(place::kChatSend)));
        QVERIFY(run.x.typeText(run.main, text));
        QVERIFY(run.x.key(run.main, u"Return"_s));
        // The stand-in shows a backslash doubled.
        const QByteArray shown = text.toUtf8().replace("\\", "\\\\");
        const QByteArray expected = "\t/ctcp  GRK MESSAGE\n\t/ctcp  GRD " + shown + '\n';
        QVERIFY2(xdrive::waitUntil([&] { return run.heard.size() - from >= expected.size(); }),
                 run.heard.mid(from).constData());
        QCOMPARE(run.heard.mid(from), expected);
        QVERIFY2(xdrive::waitUntil([&] {
                     const QStringList lines = run.player.logLines();
                     return !lines.isEmpty() && lines.last() == u'>' + text;
                 }),
                 qPrintable(run.player.logLines().join(u'\n')));
    }

    // What a text box holds, copied to the clipboard and read back from it: each copy's own
    // text, never the one copied before.
    void copiedTextComesBack()
    {
        Run &run = *m_run;
        const QString text = u"copy me: Köln ☺"_s;
        QVERIFY(run.x.clickTwips(run.main, xdrive::middle(place::kChatSend)));
        QVERIFY(run.x.typeText(run.main, text));
        QCOMPARE(run.x.copyText(run.main, xdrive::middle(place::kChatSend)), text);
        QCOMPARE(run.x.clipboardText(), text);
        QVERIFY(run.x.key(run.main, u"End"_s));
        QVERIFY(run.x.typeText(run.main, u" and more"_s));
        QCOMPARE(run.x.copyText(run.main, xdrive::middle(place::kChatSend)), text + u" and more"_s);
        QVERIFY(run.x.key(run.main, u"ctrl+a BackSpace"_s));
    }

    void windowsByProcessAndExactTitle()
    {
        Run &run = *m_run;
        const qint64 pid = run.player.gamePid();
        QCOMPARE(run.x.findWindow(pid, title::kMain), run.main);
        QCOMPARE(run.x.windowTitle(run.main), title::kMain);
        // Exact: neither a prefix nor another letter case, nor another process.
        QCOMPARE(run.x.findWindow(pid, u"IRC Gridwick"_s), QString());
        QCOMPARE(run.x.findWindow(pid, title::kMain.toLower()), QString());
        QCOMPARE(run.x.findWindow(run.standin.processId(), title::kMain), QString());
        const auto windows = run.x.windowsOf(pid);
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows.first(), std::make_pair(run.main, title::kMain));
        // The client area is the fixed 6840x2970 twips; openbox's frame lies around it.
        const QRect client = run.x.geometry(run.main);
        QCOMPARE(client.size(), QSize(456, 198));
        const QRect frame = run.x.frameGeometry(run.main);
        QVERIFY2(frame.contains(client) && frame != client,
                 qPrintable(u"frame %1,%2 %3x%4"_s.arg(frame.x())
                                .arg(frame.y())
                                .arg(frame.width())
                                .arg(frame.height())));
    }

    // The window's picture, the screen's and one pixel in twips agree on where things are.
    void picturesLineUp()
    {
        Run &run = *m_run;
        const QRect client = run.x.geometry(run.main);
        const QImage window = run.x.grabWindow(run.main);
        QCOMPARE(window.size(), client.size());
        const QImage framed = run.x.grabWindow(run.main, true);
        QCOMPARE(framed.size(), run.x.frameGeometry(run.main).size());
        const QImage screen = run.x.grabScreen();
        QCOMPARE(screen.copy(client), window);
        QCOMPARE(screen.copy(run.x.frameGeometry(run.main)), framed);
        // A point on the banner's "Game Over" and one on the board beside it.
        for (const QPoint twips : {xdrive::middle(place::kGameOver), QPoint(120, 600)}) {
            const QColor c = run.x.pixelTwips(run.main, twips);
            QVERIFY(c.isValid());
            QCOMPARE(c, screen.pixelColor(client.topLeft() + xdrive::toPixels(twips)));
        }
        QVERIFY(run.x.pixelTwips(run.main, xdrive::middle(place::kGameOver)) !=
                run.x.pixelTwips(run.main, QPoint(120, 600)));
        // Counted in the place the twips give, as the picture shows it.
        const QRgb ink = run.x.pixelTwips(run.main, xdrive::middle(place::kGameOver)).rgb();
        const QRect banner(xdrive::toPixels(place::kGameOver.topLeft()),
                           QSize(xdrive::toPixels(place::kGameOver.width()),
                                 xdrive::toPixels(place::kGameOver.height())));
        int expected = 0;
        for (int y = banner.top(); y <= banner.bottom(); ++y)
            for (int x = banner.left(); x <= banner.right(); ++x)
                expected += window.pixel(x, y) == ink ? 1 : 0;
        QVERIFY(expected > 0 && expected < banner.width() * banner.height());
        QCOMPARE(run.x.countColour(run.main, place::kGameOver, ink), expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"main.png"_s);
        QVERIFY(run.x.saveScreenshot(run.main, path));
        QCOMPARE(QImage(path).convertToFormat(QImage::Format_RGB32), framed);
    }

    // A menu item through the "Menu" popup, a window moved, a window closed by the window
    // manager: the log viewer.
    void menuItemMoveAndClose()
    {
        Run &run = *m_run;
        const qint64 pid = run.player.gamePid();
        QVERIFY(run.x.chooseMenuItem(run.main, pid, xdrive::MenuItem::ViewLog));
        QCOMPARE(run.x.openMenus(pid), QStringList());
        const QString log = run.x.waitForWindow(pid, title::kLog);
        QVERIFY2(!log.isEmpty(), "no log viewer");
        QVERIFY(run.x.moveWindow(log, 300, 260));
        QCOMPARE(run.x.frameGeometry(log).topLeft(), QPoint(300, 260));
        QVERIFY(run.x.closeWindow(log));
        QVERIFY(run.x.waitForWindowGone(log));
        QVERIFY(run.player.gameRunning());
        QCOMPARE(run.x.windowsOf(pid).size(), 1);
    }

    // Closing the main window, with a window manager and without one: the game runs its
    // closing path (the door closed) and ends.
    void closingTheMainWindowEndsTheGame_data()
    {
        QTest::addColumn<bool>("windowManager");
        QTest::newRow("openbox") << true;
        QTest::newRow("no window manager") << false;
    }
    void closingTheMainWindowEndsTheGame()
    {
        QFETCH(bool, windowManager);
        Run run;
        QString error;
        QVERIFY2(run.start(windowManager, &error), qPrintable(error));
        QCOMPARE(run.x.hasWindowManager(), windowManager);
        QVERIFY(run.x.closeWindow(run.main));
        QCOMPARE(run.player.waitForGameExit(), 0);
        QVERIFY2(xdrive::waitUntil([&] {
                     run.heard += run.standin.readAllStandardOutput();
                     return run.heard.endsWith("\t/%grwdoor = closed\n");
                 }),
                 run.heard.constData());
    }
};

GRIDWICK_TEST_MAIN(TestXDrive)
#include "tst_xdrive.moc"
