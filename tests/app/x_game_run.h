#pragma once

// The real gridwick on a private X server beside a gridwick-link stand-in serving
// "mIRC"/"command", for the app tests that look at its windows from outside.

#include "link/link_namespace.h"
#include "support/test_main.h"
#include "xdrive/xdrive.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace testsupport {

inline const QString kDialogRegex = QStringLiteral("^Start Up$");
inline const QString kMainTitleRegex = QStringLiteral("^IRC Gridwick Version 2\\.0 \\(32-bit\\)$");
// The middle of btnOK inside the start-up dialog.
constexpr int kOkX = 16 + 113 / 2;
constexpr int kOkY = 64 + 25 / 2;

inline void stopProcess(QProcess &p)
{
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// What a run needs: the display, the stand-in's output, the game and its folder.
struct XGameRun
{
    xdrive::XSession x;
    QTemporaryDir folder;
    QProcess standin;
    QProcess game;
    QByteArray heard;

    ~XGameRun()
    {
        stopProcess(game);
        stopProcess(standin);
    }
};

// A QSKIP reason when an X tool these tests run is missing, else empty.
inline QString missingXTools()
{
    for (const char *tool : {"Xvfb", "xdotool", "xprop", "openbox"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed (./run setup)").arg(QLatin1String(tool));
    }
    return {};
}

// The stand-in serves "mIRC"/"command" and prints every line it receives into run.heard.
// Check QTest::currentTestFailed() after it.
inline void startStandin(XGameRun &run)
{
    run.standin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&run.standin, &QProcess::readyReadStandardOutput, &run.standin,
                     [&run] { run.heard += run.standin.readAllStandardOutput(); });
    run.standin.start(binDir() + QStringLiteral("/gridwick-link"),
                      {QStringLiteral("serve"), QStringLiteral("mIRC"), QStringLiteral("command")});
    QVERIFY(run.standin.waitForStarted());
    const auto socket =
        gwlink::socketPath(gwlink::LinkNamespace::standard(), QStringLiteral("mIRC"))
            .value_or(QString());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 20000);
}

// The game in the run's folder on the run's display. Check QTest::currentTestFailed() after it.
inline void startGame(XGameRun &run, const QStringList &args = {})
{
    QVERIFY(run.folder.isValid());
    run.game.setProcessEnvironment(run.x.environment());
    run.game.setWorkingDirectory(run.folder.path());
    run.game.setProcessChannelMode(QProcess::ForwardedChannels);
    run.game.start(binDir() + QStringLiteral("/gridwick"), args);
    QVERIFY(run.game.waitForStarted());
}

// The first visible window whose name matches, once it appears; "" when it does not within
// 30 s or the process that should show it has ended.
inline QString waitForWindow(const XGameRun &run, const QProcess &owner, const QString &regex)
{
    QString id;
    (void)QTest::qWaitFor(
        [&] {
            id = run.x.findWindow(regex, true);
            return !id.isEmpty() || owner.state() == QProcess::NotRunning;
        },
        30000);
    return id;
}

} // namespace testsupport
