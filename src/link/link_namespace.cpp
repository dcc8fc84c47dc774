/*
 * Maps a service name to a Unix socket in the user's link folder and connects to it. socketPath()
 * validates and folds the name, verifyFolder() checks the folder, and connectService() uses both
 * before it connects and compares the server's uid with its own. A server takes the same path but
 * starts from prepareFolder(). Functions with an error parameter write through it unconditionally
 * on failure, so it must not be null.
 */
#include "link/link_namespace.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace gwlink {
namespace {

constexpr qsizetype kMaxNameBytes = 64;

// Reads errno, so it must run before any other call that could change it.
QString errnoText(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

} // namespace

LinkNamespace LinkNamespace::standard()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return {QFile::decodeName(runtime) + QStringLiteral("/gridwick-link"), true};
    return {QStringLiteral("/tmp/gridwick-link-%1").arg(geteuid()), true};
}

bool isValidName(const QString &name)
{
    // Counts UTF-16 units, which equal bytes for names that pass, as the loop below admits only
    // ASCII.
    if (name.isEmpty() || name.size() > kMaxNameBytes)
        return false;
    // As path components these would mean the folder itself or its parent.
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('/'))
            return false;
    }
    return true;
}

// Shifts only A to Z, so "BOARD" becomes "board" whatever the locale, and the length never
// changes.
QString foldName(const QString &name)
{
    QString folded = name;
    for (QChar &c : folded) {
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return folded;
}

bool sameName(const QString &a, const QString &b)
{
    return a.size() == b.size() && foldName(a) == foldName(b);
}

std::optional<QString> socketPath(const LinkNamespace &ns, const QString &service)
{
    if (!isValidName(service))
        return std::nullopt;
    QString path = ns.path + QLatin1Char('/') + foldName(service);
    // Equality is refused too, to leave room for the terminating zero; connectService() relies on
    // this bound for its memcpy.
    if (QFile::encodeName(path).size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
        return std::nullopt;
    return path;
}

bool verifyFolder(const LinkNamespace &ns, QString *error)
{
    struct stat st;
    // lstat() looks at a symbolic link itself, so a link to a directory fails the next test.
    if (lstat(QFile::encodeName(ns.path).constData(), &st) != 0) {
        *error = errnoText("link folder");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("link folder %1 is not a directory").arg(ns.path);
        return false;
    }
    if (!ns.checkFolder)
        return true;
    if (st.st_uid != geteuid()) {
        *error = QStringLiteral("link folder %1 belongs to another user").arg(ns.path);
        return false;
    }
    // Any group or other bit is enough: 0700 passes, 0750 leaves 050 and is refused.
    if ((st.st_mode & 077) != 0) {
        *error = QStringLiteral("link folder %1 is open to other users").arg(ns.path);
        return false;
    }
    return true;
}

bool prepareFolder(const LinkNamespace &ns, QString *error)
{
    const QByteArray path = QFile::encodeName(ns.path);
    // An existing entry may be anything, so EEXIST leaves the verdict to verifyFolder(). Only the
    // last path component is created.
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = errnoText("cannot create the link folder");
        return false;
    }
    return verifyFolder(ns, error);
}

std::optional<uid_t> peerUid(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

void ignoreBrokenPipes()
{
    // The static initialiser runs once per process, so later calls do not reset a handler
    // installed in between.
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

int connectService(const LinkNamespace &ns, const QString &service, QString *error)
{
    const std::optional<QString> path = socketPath(ns, service);
    if (!path) {
        *error = QStringLiteral("no such service");
        return -1;
    }
    if (!verifyFolder(ns, error))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = errnoText("socket");
        return -1;
    }
    // Zeroed because the memcpy below leaves out the terminator.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(*path);
    memcpy(addr.sun_path, encoded.constData(), encoded.size());
    // A Unix socket connects at once or fails at once (EAGAIN only when the backlog is full).
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = (errno == ENOENT || errno == ECONNREFUSED) ? QStringLiteral("no such service")
                                                            : errnoText("connect");
        // Closed only after the message is built, since close() may overwrite errno.
        close(fd);
        return -1;
    }
    // Checked before the descriptor is handed out, so no frame reaches another user's server. An
    // unknown uid counts as a mismatch.
    const std::optional<uid_t> uid = peerUid(fd);
    if (!uid || *uid != geteuid()) {
        *error = QStringLiteral("service %1 is run by another user").arg(service);
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace gwlink
