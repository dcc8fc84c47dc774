#pragma once

#include <QString>

#include <optional>
#include <sys/types.h>

namespace gwlink {

// The folder in which a login's link services live, one Unix socket per service.
struct LinkNamespace
{
    QString path;
    // Off only for a test folder that another uid must be able to enter; the peer uid check
    // on every connection stays on regardless.
    bool checkFolder = true;

    // $XDG_RUNTIME_DIR/gridwick-link, or /tmp/gridwick-link-<uid> when that is unset.
    static LinkNamespace standard();
};

// Printable ASCII, 1 to 64 bytes, no '/', not "." or "..".
bool isValidName(const QString &name);

// Services, topics and items compare without regard to ASCII letter case.
QString foldName(const QString &name);
bool sameName(const QString &a, const QString &b);

// The socket path of a service, or nothing when the name is invalid or the path is too long
// for a Unix socket address.
std::optional<QString> socketPath(const LinkNamespace &ns, const QString &service);

// The server side: creates the folder (mode 0700) when it is missing, then verifies it.
bool prepareFolder(const LinkNamespace &ns, QString *error);
// Both sides: the folder is a real directory, owned by this uid, closed to everyone else.
bool verifyFolder(const LinkNamespace &ns, QString *error);

std::optional<uid_t> peerUid(int fd);

// Qt's sockets write with write(2), not send(MSG_NOSIGNAL): a peer that has gone would end the
// process with SIGPIPE. Called by every side that writes through Qt.
void ignoreBrokenPipes();

// Connects to a service's socket and checks that the server runs as this uid. Returns a
// connected, non-blocking, close-on-exec descriptor, or -1 with *error set.
int connectService(const LinkNamespace &ns, const QString &service, QString *error);

} // namespace gwlink
