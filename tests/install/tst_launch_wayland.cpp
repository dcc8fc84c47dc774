// gridwick-launch on a Wayland desktop, played out beside an Xvfb display: WAYLAND_DISPLAY
// set, the desktop asking Qt for Wayland (QT_QPA_PLATFORM=wayland, as some sessions do), and
// XWayland's DISPLAY. The game comes up on X all the same, asked for Qt's xcb platform by the
// launcher, with the chrome and stacking it has under X: its start-up dialog moves only, has
// a border and a title, stays out of the taskbar and above other windows.
#include "support/test_main.h"
#include "xdrive/xdrive.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace Qt::StringLiterals;
using xdrive::XSession;

class TstLaunchWayland : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        for (const char *tool : {"Xvfb", "xdotool", "xprop", "openbox"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(u"%1 is not installed (./run setup)"_s.arg(QLatin1String(tool))));
        }
    }

    void gameOnXWayland()
    {
        XSession x;
        QString error;
        QVERIFY2(x.start(&error) && x.startWindowManager(&error), qPrintable(error));
        // Saved options for a server that is not there: gridwick-irc serves the game's link all
        // the same, and the game starts beside it.
        QTemporaryDir data;
        QVERIFY(data.isValid());
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        QVERIFY(QDir().mkpath(data.filePath(u"gridwick"_s)));
        QFile args(data.filePath(u"gridwick/companion.args"_s));
        QVERIFY(args.open(QIODevice::WriteOnly));
        args.write(u"--server\n127.0.0.1:%1\n--nick\nalice\n--no-notify\n"_s.arg(port).toUtf8());
        args.close();

        QProcessEnvironment env = x.environment();
        env.insert(u"WAYLAND_DISPLAY"_s, u"wayland-gridwick-test"_s);
        env.insert(u"XDG_SESSION_TYPE"_s, u"wayland"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"wayland"_s);
        env.insert(u"XDG_DATA_HOME"_s, data.path());
        QProcess launcher;
        launcher.setProcessEnvironment(env);
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        xdrive::startsWithNoSignalBlocked(launcher);
        launcher.start(testsupport::binDir() + u"/gridwick-launch"_s, QStringList());
        QVERIFY(launcher.waitForStarted());

        QString dialog;
        QVERIFY2(QTest::qWaitFor(
                     [&] { return !(dialog = x.findWindow(u"^Start Up$"_s, true)).isEmpty(); },
                     xdrive::kLongWait),
                 launcher.readAll().constData());
        // The game's own process runs on Qt's xcb platform.
        const QRegularExpressionMatch pid =
            QRegularExpression(u"= (\\d+)"_s).match(x.property(dialog, u"_NET_WM_PID"_s));
        QVERIFY(pid.hasMatch());
        QFile environment(u"/proc/%1/environ"_s.arg(pid.captured(1)));
        QVERIFY(environment.open(QIODevice::ReadOnly));
        QVERIFY(environment.readAll().split('\0').contains("QT_QPA_PLATFORM=xcb"));
        // Its chrome and stacking, as the window manager took them over.
        QTRY_VERIFY_WITH_TIMEOUT(
            x.property(dialog, u"_NET_WM_ALLOWED_ACTIONS"_s).contains(u"_NET_WM_ACTION_MOVE"_s),
            xdrive::kLongWait);
        QVERIFY(
            !x.property(dialog, u"_NET_WM_ALLOWED_ACTIONS"_s).contains(u"_NET_WM_ACTION_RESIZE"_s));
        QVERIFY2(x.property(dialog, u"_MOTIF_WM_HINTS"_s).contains(u"= 0x3, 0x4, 0xa"_s),
                 qPrintable(x.property(dialog, u"_MOTIF_WM_HINTS"_s)));
        const QString state = x.property(dialog, u"_NET_WM_STATE"_s);
        QVERIFY2(state.contains(u"_NET_WM_STATE_SKIP_TASKBAR"_s) &&
                     state.contains(u"_NET_WM_STATE_ABOVE"_s),
                 qPrintable(state));

        // SIGTERM: the game ends as its Cancel does, and the launcher with it.
        ::kill(pid_t(launcher.processId()), SIGTERM);
        QVERIFY(launcher.waitForFinished(xdrive::kLongWait));
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TstLaunchWayland)
#include "tst_launch_wayland.moc"
