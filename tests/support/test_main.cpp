/*
 * Gives a test process its own runtime folder and tells it where the built executables are and
 * whether it runs as root.
 */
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
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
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

} // namespace testsupport
