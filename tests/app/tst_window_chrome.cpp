// The game's windows under a real window manager (openbox on Xvfb): the hints each asks for,
// the actions openbox then offers, and whether it stays out of the taskbar, read back from
// the window properties.
#include "link/link_namespace.h"
#include "support/test_main.h"
#include "x_game_run.h"
#include "xdrive/xdrive.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace testsupport;
using xdrive::XSession;

namespace {

// _MOTIF_WM_HINTS: flags (1 functions, 2 decorations), functions (4 move, 8 minimise,
// 16 maximise, 32 close), decorations (2 border, 8 title, 16 menu, 32 minimise, 64 maximise).
struct Motif
{
    quint32 flags = 0;
    quint32 functions = 0;
    quint32 decorations = 0;
};

std::optional<Motif> motifHints(const QString &xprop)
{
    const QRegularExpression re(u"= (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+)"_s);
    const QRegularExpressionMatch m = re.match(xprop);
    if (!m.hasMatch())
        return std::nullopt;
    return Motif{m.captured(1).toUInt(nullptr, 16), m.captured(2).toUInt(nullptr, 16),
                 m.captured(3).toUInt(nullptr, 16)};
}

} // namespace

class TestWindowChrome : public QObject
{
    Q_OBJECT
private:
    // A command to the probe, answered once the X server has carried it out.
    bool tell(QProcess &probe, const QByteArray &command)
    {
        probe.write(command + '\n');
        QByteArray answer;
        while (!answer.endsWith('\n')) {
            if (!probe.waitForReadyRead(20000))
                return false;
            answer += probe.readAllStandardOutput();
        }
        return answer == "ok\n";
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString why = missingXTools(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void chromeUnderOpenbox_data()
    {
        QTest::addColumn<bool>("mainWindow");
        QTest::addColumn<quint32>("functions");
        QTest::addColumn<quint32>("decorations");
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QStringList>("notOffered");
        QTest::addColumn<bool>("skipTaskbar");
        // Openbox keeps minimise and close on every window with a title whatever the hints
        // ask (it reads the Motif functions for moving and resizing only); what it must not
        // offer either window is what a fixed size rules out.
        const QStringList fixed = {u"_NET_WM_ACTION_MAXIMIZE_HORZ"_s,
                                   u"_NET_WM_ACTION_MAXIMIZE_VERT"_s, u"_NET_WM_ACTION_RESIZE"_s};
        // Moving only; a border and a title, no menu and no buttons.
        QTest::newRow("start-up dialog") << false << quint32(4) << quint32(2 | 8)
                                         << QStringList{u"_NET_WM_ACTION_MOVE"_s} << fixed << true;
        // Moving, minimise and close; the menu and the minimise button, no maximise.
        QTest::newRow("main window")
            << true << quint32(4 | 8 | 32) << quint32(2 | 8 | 16 | 32)
            << QStringList{u"_NET_WM_ACTION_MOVE"_s, u"_NET_WM_ACTION_MINIMIZE"_s,
                           u"_NET_WM_ACTION_CLOSE"_s}
            << fixed << false;
    }

    void chromeUnderOpenbox()
    {
        QFETCH(bool, mainWindow);
        QFETCH(quint32, functions);
        QFETCH(quint32, decorations);
        QFETCH(QStringList, offered);
        QFETCH(QStringList, notOffered);
        QFETCH(bool, skipTaskbar);

        XGameRun run;
        QString error;
        QVERIFY2(run.x.start(&error), qPrintable(error));
        QVERIFY2(run.x.startWindowManager(&error), qPrintable(error));
        startStandin(run);
        QVERIFY(!QTest::currentTestFailed());
        startGame(run);
        QVERIFY(!QTest::currentTestFailed());

        QString window = waitForWindow(run, run.game, kDialogRegex);
        QVERIFY2(!window.isEmpty(), "no start-up dialog window appeared");
        if (mainWindow) {
            // The first click can come before the dialog takes input: click until it links.
            for (int attempt = 0; attempt < 5 && !run.heard.contains("/%grwdoor = open\n");
                 ++attempt) {
                QVERIFY(run.x.click(window, kOkX, kOkY));
                (void)QTest::qWaitFor([&] { return run.heard.contains("/%grwdoor = open\n"); },
                                      3000);
            }
            window = waitForWindow(run, run.game, kMainTitleRegex);
            QVERIFY2(!window.isEmpty(), "no main window appeared");
        }

        // Openbox writes the allowed actions and the state once it has taken the window over.
        QString actions;
        QTRY_VERIFY_WITH_TIMEOUT((actions = run.x.property(window, u"_NET_WM_ALLOWED_ACTIONS"_s))
                                     .contains(u"_NET_WM_ACTION_MOVE"_s),
                                 10000);
        const std::optional<Motif> motif = motifHints(run.x.property(window, u"_MOTIF_WM_HINTS"_s));
        QVERIFY(motif);
        QCOMPARE(motif->flags, quint32(1 | 2));
        QCOMPARE(motif->functions, functions);
        QCOMPARE(motif->decorations, decorations);
        for (const QString &action : offered)
            QVERIFY2(actions.contains(action), qPrintable(action + u" missing: "_s + actions));
        for (const QString &action : notOffered)
            QVERIFY2(!actions.contains(action), qPrintable(action + u" offered: "_s + actions));
        // The game writes its state before the window is mapped, so a wrong one is there by now.
        QTRY_COMPARE_WITH_TIMEOUT(
            run.x.property(window, u"_NET_WM_STATE"_s).contains(u"_NET_WM_STATE_SKIP_TASKBAR"_s),
            skipTaskbar, 10000);
    }

    // The chrome outlives what happens to a window after it is first shown: a window manager
    // drops _NET_WM_STATE when a window is hidden, and Qt rewrites the Motif hints when a
    // shown window's flags change (topmost).
    void chromeKeptThroughChanges_data()
    {
        QTest::addColumn<QStringList>("probeArgs");
        QTest::addColumn<QByteArrayList>("commands");
        QTest::addColumn<quint32>("functions");
        QTest::addColumn<quint32>("decorations");
        QTest::addColumn<bool>("skipTaskbar");
        const QStringList dialog = {u"dialog"_s};
        const QStringList main = {u"main"_s};
        const quint32 dialogFunctions = 4, dialogDecorations = 2 | 8;
        const quint32 mainFunctions = 4 | 8 | 32, mainDecorations = 2 | 8 | 16 | 32;
        QTest::newRow("dialog shown again") << dialog << QByteArrayList{"hide", "show"}
                                            << dialogFunctions << dialogDecorations << true;
        QTest::newRow("dialog made topmost while shown")
            << dialog << QByteArrayList{"topmost 1"} << dialogFunctions << dialogDecorations
            << true;
        QTest::newRow("dialog made topmost before its chrome")
            << QStringList{u"dialog"_s, u"topmost-first"_s} << QByteArrayList{} << dialogFunctions
            << dialogDecorations << true;
        QTest::newRow("main window made topmost and back")
            << main << QByteArrayList{"topmost 1", "topmost 0"} << mainFunctions << mainDecorations
            << false;
        QTest::newRow("main window kept out of the taskbar while shown")
            << main << QByteArrayList{"skip-taskbar"} << mainFunctions << mainDecorations << true;
    }

    void chromeKeptThroughChanges()
    {
        QFETCH(QStringList, probeArgs);
        QFETCH(QByteArrayList, commands);
        QFETCH(quint32, functions);
        QFETCH(quint32, decorations);
        QFETCH(bool, skipTaskbar);

        XSession x;
        QString error;
        QVERIFY2(x.start(&error), qPrintable(error));
        QVERIFY2(x.startWindowManager(&error), qPrintable(error));
        QProcess probe;
        probe.setProcessEnvironment(x.environment());
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(testsupport::binDir() + u"/chrome-probe"_s, probeArgs);
        QVERIFY(probe.waitForStarted());
        QByteArray id;
        while (!id.endsWith('\n')) {
            QVERIFY2(probe.waitForReadyRead(30000), "the probe told no window id");
            id += probe.readAllStandardOutput();
        }
        const QString window = QString::fromLatin1(id.trimmed());
        auto managed = [&] {
            return x.property(window, u"_NET_WM_ALLOWED_ACTIONS"_s)
                .contains(u"_NET_WM_ACTION_MOVE"_s);
        };
        auto above = [&] {
            return x.property(window, u"_NET_WM_STATE"_s).contains(u"_NET_WM_STATE_ABOVE"_s);
        };
        QTRY_VERIFY_WITH_TIMEOUT(managed(), 10000);
        if (probeArgs.contains(u"topmost-first"_s))
            QTRY_VERIFY_WITH_TIMEOUT(above(), 10000);

        for (const QByteArray &command : commands) {
            QVERIFY2(tell(probe, command), command.constData());
            // Each step is seen through before the next, so that the end state is the last
            // step's and not a step not yet taken.
            if (command == "topmost 1")
                QTRY_VERIFY_WITH_TIMEOUT(above(), 10000);
            else if (command == "topmost 0")
                QTRY_VERIFY_WITH_TIMEOUT(!above(), 10000);
            else if (command == "show")
                QTRY_VERIFY_WITH_TIMEOUT(managed(), 10000);
        }

        const std::optional<Motif> motif = motifHints(x.property(window, u"_MOTIF_WM_HINTS"_s));
        QVERIFY(motif);
        QCOMPARE(motif->flags, quint32(1 | 2));
        QCOMPARE(motif->functions, functions);
        QCOMPARE(motif->decorations, decorations);
        QTRY_COMPARE_WITH_TIMEOUT(
            x.property(window, u"_NET_WM_STATE"_s).contains(u"_NET_WM_STATE_SKIP_TASKBAR"_s),
            skipTaskbar, 10000);
        probe.closeWriteChannel();
        QVERIFY(probe.waitForFinished(20000));
    }
};

GRIDWICK_TEST_MAIN(TestWindowChrome)
#include "tst_window_chrome.moc"
