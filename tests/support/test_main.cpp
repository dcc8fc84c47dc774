#include "support/test_main.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>
#include <unistd.h>

namespace testsupport {

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
}

void terminateProcess(QProcess &process, int termWaitMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(termWaitMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

void enterPrivateRuntimeDir()
{
    // Lives until exit; QTemporaryDir removes it then.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/gw-test-XXXXXX"));
    if (!dir.isValid())
        qFatal("cannot create a private runtime folder");
    QFile::setPermissions(dir.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    // Nor the login's session bus: nothing a test starts may pop up on the user's desktop
    // (gridwick-irc's notices) or, where no bus runs, autolaunch a daemon that outlives the
    // test (dbus-launch, from dbus-x11). An address where nothing listens is no bus at all;
    // a test that needs one starts its own dbus-daemon.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QFile::encodeName(QStringLiteral("unix:path=") +
                                                          dir.path() + QStringLiteral("/no-bus")));
}

QString binDir()
{
    // Unset and empty both mean the test's own folder; asking Qt for that needs the application
    // object first.
    const QByteArray fromEnv = qgetenv("GRIDWICK_BIN");
    return fromEnv.isEmpty() ? QCoreApplication::applicationDirPath() : QFile::decodeName(fromEnv);
}

bool isRoot()
{
    return geteuid() == 0;
}

QString runCaseAsOrdinaryUser()
{
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv is not installed (util-linux, ./run setup)");
    QString testCase = QString::fromLatin1(QTest::currentTestFunction());
    if (const char *row = QTest::currentDataTag())
        testCase += QLatin1Char(':') + QString::fromUtf8(row);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child makes its own runtime folder; this one is root's alone.
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.setWorkingDirectory(QDir::tempPath());
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                 QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
                 testCase});
    if (!child.waitForFinished(60000))
        return QStringLiteral("%1 as uid 65534 did not end: %2").arg(testCase, child.errorString());
    const QString output = QString::fromLocal8Bit(child.readAll());
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return QStringLiteral("%1 as uid 65534 failed (status %2):\n%3")
            .arg(testCase)
            .arg(child.exitCode())
            .arg(output);
    // A case that skipped there did not run at all.
    if (output.contains(QLatin1String("SKIP   :")))
        return QStringLiteral("%1 as uid 65534 was skipped:\n%2").arg(testCase, output);
    return {};
}

} // namespace testsupport
