// The real game as a user meets it: build/bin/gridwick on an X server of its own, started in
// an empty folder beside a stand-in IRC client, its start-up dialog clicked with the mouse.
#include "app/settings.h"
#include "link/link_namespace.h"
#include "support/a11y_bus.h"
#include "support/test_main.h"
#include "x_game_run.h"
#include "xdrive/xdrive.h"

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace testsupport;
using xdrive::XSession;

namespace {

const QString kMainTitle = u"IRC Gridwick Version 2.0 (32-bit)"_s;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestSmokeGui : public QObject
{
    Q_OBJECT
private:
    // Finds the start-up dialog and clicks its OK button until the link-up lines arrive.
    QString clickOkOnTheDialog(XGameRun &run)
    {
        const QString dialog = waitForWindow(run, run.game, kDialogRegex);
        if (dialog.isEmpty())
            return {};
        // The first click can come before the dialog takes input; try again then. On a slow
        // machine an earlier click may be handled late, before the IRC client was there, and
        // leave a failure box open over the dialog: dismiss it and click again.
        for (int attempt = 0; attempt < 5 && !run.heard.contains("/grwNICK"); ++attempt) {
            const QString box = run.x.findWindow(u"^DDE Server Does Not Exist$"_s, true);
            if (!box.isEmpty()) {
                run.x.run(u"xdotool"_s, {u"windowfocus"_s, u"--sync"_s, box});
                run.x.run(u"xdotool"_s, {u"key"_s, u"--window"_s, box, u"Return"_s});
                (void)QTest::qWaitFor(
                    [&] {
                        return run.x.findWindow(u"^DDE Server Does Not Exist$"_s, true).isEmpty();
                    },
                    3000);
            }
            if (!run.x.click(dialog, kOkX, kOkY))
                break;
            (void)QTest::qWaitFor([&] { return run.heard.contains("/%grwdoor = open\n"); }, 3000);
        }
        return dialog;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString why = missingXTools(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void firstStartInAnEmptyFolder()
    {
        XGameRun run;
        QString error;
        QVERIFY2(run.x.start(&error), qPrintable(error));
        startStandin(run);
        // The game takes no arguments: were these read, it would not come up on this display.
        startGame(run, {u"-platform"_s, u"offscreen"_s, u"-display"_s, u":9999"_s});
        const QString dialog = waitForWindow(run, run.game, kDialogRegex);
        QVERIFY2(!dialog.isEmpty(), "no start-up dialog window appeared");
        // With no window manager the windows stand exactly where they asked to.
        QCOMPARE(run.x.geometry(dialog), QRect(197, 188, 267, 93)); // 2955,2820 4005x1395
        QCOMPARE(clickOkOnTheDialog(run), dialog);

        QTRY_COMPARE_WITH_TIMEOUT(run.heard, QByteArray("\t/grwNICK\n\t/%grwdoor = open\n"), 20000);
        QCOMPARE(readFile(run.folder.filePath(kSettingsFile)), formatSettings(Settings{}));
        const QString main = waitForWindow(run, run.game, kMainTitleRegex);
        QVERIFY2(!main.isEmpty(), "no main window appeared");
        const QString wmName = run.x.property(main, u"WM_NAME"_s);
        QVERIFY2(wmName.startsWith(u"WM_NAME("_s) &&
                     wmName.endsWith(u") = \"%1\""_s.arg(kMainTitle)),
                 qPrintable(wmName));
        QTRY_VERIFY(run.x.findWindow(kDialogRegex, true).isEmpty());
        QCOMPARE(run.x.geometry(main), QRect(101, 127, 456, 198)); // 1515,1905 6840x2970
        // Fixed: the smallest and the largest size are the size.
        const QString hints = run.x.property(main, u"WM_NORMAL_HINTS"_s);
        QVERIFY2(hints.contains(u"minimum size: 456 by 198"_s) &&
                     hints.contains(u"maximum size: 456 by 198"_s),
                 qPrintable(hints));
        QCOMPARE(run.game.state(), QProcess::Running);
        // The folder holds the settings file and nothing else.
        QCOMPARE(QDir(run.folder.path()).entryList(QDir::Files | QDir::NoDotAndDotDot),
                 QStringList{kSettingsFile});
    }

    void secondGameInTheSameLoginSaysSoAndEnds()
    {
        XGameRun run;
        QString error;
        QVERIFY2(run.x.start(&error), qPrintable(error));
        startStandin(run);
        startGame(run);
        QTRY_VERIFY_WITH_TIMEOUT(!run.x.findWindow(kDialogRegex, true).isEmpty(), 30000);

        QTemporaryDir otherFolder;
        QVERIFY(otherFolder.isValid());
        QProcess second;
        second.setProcessEnvironment(run.x.environment());
        second.setWorkingDirectory(otherFolder.path());
        second.start(testsupport::binDir() + u"/gridwick"_s, QStringList());
        QVERIFY(second.waitForStarted());
        const QString box = waitForWindow(run, second, u"^IRC Gridwick$"_s);
        QVERIFY2(!box.isEmpty(), "no message box window appeared");
        QCOMPARE(second.state(), QProcess::Running); // waits for the user to read the box
        // Its OK button is the default: Return dismisses the box, and the game ends.
        run.x.run(u"xdotool"_s, {u"windowfocus"_s, u"--sync"_s, box});
        run.x.run(u"xdotool"_s, {u"key"_s, u"--window"_s, box, u"Return"_s});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QVERIFY(second.exitCode() != 0);
        QVERIFY(QDir(otherFolder.path()).isEmpty());
        // The first game goes on with its dialog; no main window appeared anywhere.
        QCOMPARE(run.game.state(), QProcess::Running);
        QVERIFY(!run.x.findWindow(kDialogRegex, true).isEmpty());
        QVERIFY(run.x.findWindow(kMainTitleRegex, true).isEmpty());
        QVERIFY(run.heard.isEmpty());
    }

    void failedLinkBoxStandsAboveTheDialogAndTheDialogStays()
    {
        XGameRun run;
        QString error;
        QVERIFY2(run.x.start(&error), qPrintable(error));
        QVERIFY2(run.x.startWindowManager(&error), qPrintable(error));
        startGame(run); // no IRC client yet
        const QString dialog = waitForWindow(run, run.game, kDialogRegex);
        QVERIFY2(!dialog.isEmpty(), "no start-up dialog window appeared");
        QString box;
        for (int attempt = 0; attempt < 5 && box.isEmpty(); ++attempt) {
            QVERIFY(run.x.click(dialog, kOkX, kOkY));
            (void)QTest::qWaitFor(
                [&] {
                    box = run.x.findWindow(u"^DDE Server Does Not Exist$"_s, true);
                    return !box.isEmpty();
                },
                3000);
        }
        QVERIFY2(!box.isEmpty(), "no message box appeared");
        // The window manager stacks the box above the always-on-top dialog.
        auto stackedAbove = [&] {
            const QString order = run.x.property(u"root"_s, u"_NET_CLIENT_LIST_STACKING"_s);
            const QStringList ids = order.mid(order.indexOf(u'#') + 1).split(u',');
            int boxAt = -1, dialogAt = -1;
            for (int i = 0; i < ids.size(); ++i) {
                const qulonglong id = ids[i].trimmed().toULongLong(nullptr, 16);
                if (id == box.toULongLong())
                    boxAt = i;
                if (id == dialog.toULongLong())
                    dialogAt = i;
            }
            return boxAt > dialogAt && dialogAt >= 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(stackedAbove(), 10000);

        // Dismissed, the box leaves the dialog open for another try, which now links.
        run.x.run(u"xdotool"_s, {u"windowfocus"_s, u"--sync"_s, box});
        run.x.run(u"xdotool"_s, {u"key"_s, u"--window"_s, box, u"Return"_s});
        QTRY_VERIFY_WITH_TIMEOUT(run.x.findWindow(u"^DDE Server Does Not Exist$"_s, true).isEmpty(),
                                 10000);
        QCOMPARE(run.x.findWindow(kDialogRegex, true), dialog);
        startStandin(run);
        QCOMPARE(clickOkOnTheDialog(run), dialog);
        QTRY_COMPARE_WITH_TIMEOUT(run.heard, QByteArray("\t/grwNICK\n\t/%grwdoor = open\n"), 20000);
        QVERIFY(!waitForWindow(run, run.game, kMainTitleRegex).isEmpty());
    }

    void topmostUnderAWindowManager_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("mainAbove");
        QTest::newRow("defaults: always on top") << QByteArray() << true;
        QTest::newRow("AlwaysOnTop 0") << QByteArray("0,0,8,3,0,7,12\r\n") << false;
    }
    void topmostUnderAWindowManager()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, mainAbove);
        XGameRun run;
        QString error;
        QVERIFY2(run.x.start(&error), qPrintable(error));
        QVERIFY2(run.x.startWindowManager(&error), qPrintable(error));
        startStandin(run);
        QVERIFY(run.folder.isValid());
        if (!settings.isEmpty()) {
            QFile file(run.folder.filePath(kSettingsFile));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(settings);
        }
        startGame(run);

        // The dialog is above whatever the setting says.
        const QString dialog = waitForWindow(run, run.game, kDialogRegex);
        QVERIFY2(!dialog.isEmpty(), "no start-up dialog window appeared");
        QTRY_VERIFY_WITH_TIMEOUT(
            run.x.property(dialog, u"_NET_WM_STATE"_s).contains(u"_NET_WM_STATE_ABOVE"_s), 10000);
        QVERIFY(run.x.findWindow(kMainTitleRegex, true).isEmpty());

        QCOMPARE(clickOkOnTheDialog(run), dialog);
        const QString main = waitForWindow(run, run.game, kMainTitleRegex);
        QVERIFY2(!main.isEmpty(), "no main window appeared");
        // The window manager has taken the window over once it has a frame and a state.
        QTRY_VERIFY_WITH_TIMEOUT(
            !run.x.property(main, u"_NET_FRAME_EXTENTS"_s).contains(u"not found"_s), 10000);
        if (mainAbove) {
            QTRY_VERIFY_WITH_TIMEOUT(
                run.x.property(main, u"_NET_WM_STATE"_s).contains(u"_NET_WM_STATE_ABOVE"_s), 10000);
        } else {
            QVERIFY2(!run.x.property(main, u"_NET_WM_STATE"_s).contains(u"_NET_WM_STATE_ABOVE"_s),
                     qPrintable(run.x.property(main, u"_NET_WM_STATE"_s)));
        }
        QCOMPARE(run.heard, QByteArray("\t/grwNICK\n\t/%grwdoor = open\n"));
    }

    // A session request and a chat line that come in while another program's window is the
    // active one ask the desktop for attention: the window manager marks the main window.
    void attentionUnderAWindowManager_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("session request") << u"REQUESTS"_s;
        QTest::newRow("chat line") << u"MESSAGE"_s;
    }
    void attentionUnderAWindowManager()
    {
        QFETCH(QString, key);
        if (QStandardPaths::findExecutable(u"xmessage"_s).isEmpty())
            QSKIP("xmessage is not installed (./run setup)");
        if (const QString why = missingA11yTools(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // Declared first, so that the game ends before the bus it speaks to.
        SessionBus bus;
        A11yReader reader;
        XGameRun run;
        QString error;
        QVERIFY2(run.x.start(&error), qPrintable(error));
        QVERIFY2(run.x.startWindowManager(&error), qPrintable(error));
        // A screen reader's view of the game: it hears each window of the game activated
        // and deactivated.
        QVERIFY2(bus.start(run.x.environment(), &error), qPrintable(error));
        run.x.setEnvironmentValue(u"DBUS_SESSION_BUS_ADDRESS"_s, bus.address());
        run.x.setEnvironmentValue(u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_s, u"1"_s);
        QVERIFY2(reader.start(run.x.environment(), u"gridwick"_s, &error), qPrintable(error));
        startStandin(run);
        startGame(run);
        QVERIFY(!clickOkOnTheDialog(run).isEmpty());
        const QString main = waitForWindow(run, run.game, kMainTitleRegex);
        QVERIFY2(!main.isEmpty(), "no main window appeared");
        QTRY_VERIFY_WITH_TIMEOUT(
            !run.x.property(main, u"_NET_FRAME_EXTENTS"_s).contains(u"not found"_s), 10000);
        // The game in front, and heard so: what the reader hears of its windows counts.
        run.x.run(u"xdotool"_s, {u"windowactivate"_s, u"--sync"_s, main});
        QVERIFY2(reader.waitFor(kA11yActivated,
                                [](const QJsonObject &e) {
                                    return e.value(u"name"_s).toString() == kMainTitle;
                                }),
                 qPrintable(reader.heard()));
        // Another program's window, which the user turns to.
        QProcess other;
        other.setProcessEnvironment(run.x.environment());
        other.start(u"xmessage"_s, {u"-title"_s, u"Elsewhere"_s, u"elsewhere"_s});
        QVERIFY(other.waitForStarted());
        const QString otherWindow = waitForWindow(run, other, u"^Elsewhere$"_s);
        QVERIFY2(!otherWindow.isEmpty(), "no other window appeared");

        auto poke = [&](const QString &item, const QString &text) {
            QProcess link;
            link.start(testsupport::binDir() + u"/gridwick-link"_s,
                       {u"poke"_s, u"Grw32"_s, u"BOARD"_s, item, text});
            return link.waitForFinished(20000) && link.exitCode() == 0;
        };
        auto deliver = [&](const QString &k) {
            return poke(u"NICK1"_s, u"bob"_s) && poke(u"KEY1"_s, k) && poke(u"DATA1"_s, u"bob"_s);
        };
        auto marked = [&] {
            return run.x.property(main, u"_NET_WM_STATE"_s)
                .contains(u"_NET_WM_STATE_DEMANDS_ATTENTION"_s);
        };
        if (key == u"MESSAGE"_s) {
            // bob asks first, so that his lines are shown, while the game is in front.
            run.x.run(u"xdotool"_s, {u"windowactivate"_s, u"--sync"_s, main});
            QVERIFY(deliver(u"REQUESTS"_s));
            // The request opens frmASK; once the window manager has it, it cannot take the
            // focus back from the other window below.
            QString ask;
            QTRY_VERIFY_WITH_TIMEOUT(
                !(ask = run.x.findWindow(u"^Requesting Session$"_s, true)).isEmpty(), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(
                !run.x.property(ask, u"_NET_FRAME_EXTENTS"_s).contains(u"not found"_s), 10000);
        }
        auto otherIsActive = [&] {
            return run.x.property(u"root"_s, u"_NET_ACTIVE_WINDOW"_s)
                       .section(u'#', 1)
                       .trimmed()
                       .toULongLong(nullptr, 16) == otherWindow.toULongLong();
        };
        // The game learns that the focus has left it inside its own process, a moment after
        // the X server moved it (Qt waits whether the focus comes back to another of its
        // windows); a line that came sooner would find it still active. Qt tells a screen
        // reader "window:deactivate" as it takes a window's activation away, and the game asks
        // for attention exactly when its window is not the active one: once every window of
        // the game has been heard deactivated while the other program's window is the active
        // one, the game is inactive.
        auto turnedAway = [&] { return otherIsActive() && reader.activeWindows().isEmpty(); };
        // Asked again until it holds: a window of the game mapped late may take the focus once.
        for (int tries = 0; tries < 20 && !turnedAway(); ++tries) {
            if (!otherIsActive())
                run.x.run(u"xdotool"_s, {u"windowactivate"_s, u"--sync"_s, otherWindow});
            (void)QTest::qWaitFor(turnedAway, 1000);
        }
        QVERIFY2(otherIsActive(), qPrintable(run.x.property(u"root"_s, u"_NET_ACTIVE_WINDOW"_s)));
        QVERIFY2(reader.activeWindows().isEmpty(), qPrintable(reader.heard()));
        QVERIFY2(!marked(), qPrintable(run.x.property(main, u"_NET_WM_STATE"_s)));
        QVERIFY(deliver(key));
        QTRY_VERIFY2_WITH_TIMEOUT(marked(), qPrintable(run.x.property(main, u"_NET_WM_STATE"_s)),
                                  10000);
        if (key == u"MESSAGE"_s)
            QCOMPARE(readFile(run.folder.filePath(u"GRWLOG.TXT"_s)), QByteArray("bob>bob\r\n"));
        stopProcess(other);
    }
};

GRIDWICK_TEST_MAIN(TestSmokeGui)
#include "tst_smoke_gui.moc"
