#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <unistd.h>

namespace testsupport {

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
    const QByteArray fromEnv = qgetenv("GRIDWICK_BIN");
    return fromEnv.isEmpty() ? QCoreApplication::applicationDirPath() : QFile::decodeName(fromEnv);
}

bool isRoot()
{
    return geteuid() == 0;
}

} // namespace testsupport
