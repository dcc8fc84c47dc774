// link_bench_peer: the server side of bench_link, one process per server so that each round
// trip crosses a process boundary the way the game and its IRC client do.
//
//   link_bench_peer link FOLDER      serves service "bench", topic "BENCH", item "P" in the link
//                                    namespace FOLDER, with a change handler that does nothing
//   link_bench_peer qt-echo PATH     a QLocalServer at PATH that writes back what it reads, from
//                                    the Qt event loop, flushing at once as the link server does
//   link_bench_peer raw-echo PATH    the same with a plain poll/read/write loop and no Qt
//
// Each prints "ready" on stdout once it accepts connections, and ends when its stdin closes.

#include "link/link_server.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void sayReady()
{
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

int failWith(const QString &why)
{
    std::fprintf(stderr, "link_bench_peer: %s\n", why.toLocal8Bit().constData());
    return 1;
}

// Quits the event loop when whoever started us goes away.
void quitOnStdinClosed(QCoreApplication &app)
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            notifier->setEnabled(false);
            app.quit();
        }
    });
}

int serveLink(QCoreApplication &app, const QString &folder)
{
    gwlink::LinkServer server(QStringLiteral("bench"), QStringLiteral("BENCH"),
                              gwlink::LinkNamespace{folder, true});
    server.addItem(QStringLiteral("P"));
    // A handler is connected so that the signal is really delivered, as in the game.
    QObject::connect(&server, &gwlink::LinkServer::poked, &server,
                     [](const QString &, const QString &) {});
    QString error;
    if (!server.listen(&error))
        return failWith(error);
    quitOnStdinClosed(app);
    sayReady();
    return app.exec();
}

int serveQtEcho(QCoreApplication &app, const QString &path)
{
    QLocalServer server;
    if (!server.listen(path))
        return failWith(server.errorString());
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server] {
        while (QLocalSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                socket->write(socket->readAll());
                socket->flush();
            });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    quitOnStdinClosed(app);
    sayReady();
    return app.exec();
}

bool writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

int serveRawEcho(const QByteArray &path)
{
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listener < 0 || size_t(path.size()) >= sizeof addr.sun_path)
        return failWith(
            QStringLiteral("cannot make a socket for %1").arg(QString::fromLocal8Bit(path)));
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0)
        return failWith(QString::fromLocal8Bit(std::strerror(errno)));
    sayReady();

    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
    std::vector<char> buffer(1 << 16);
    for (;;) {
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
            if (errno == EINTR)
                continue;
            return failWith(QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (fds[0].revents != 0) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0)
                break;
        }
        if (fds[1].revents & POLLIN) {
            const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0)
                fds.push_back({conn, POLLIN, 0});
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0 && writeAll(fds[i].fd, buffer.data(), n))
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            ::close(fds[i].fd);
            fds.erase(fds.begin() + std::ptrdiff_t(i));
            --i;
        }
    }
    ::unlink(path.constData());
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fputs("usage: link_bench_peer link FOLDER | qt-echo PATH | raw-echo PATH\n", stderr);
        return 2;
    }
    const QByteArray mode = argv[1];
    if (mode == "raw-echo")
        return serveRawEcho(QByteArray(argv[2]));
    QCoreApplication app(argc, argv);
    const QString where = QString::fromLocal8Bit(argv[2]);
    if (mode == "link")
        return serveLink(app, where);
    if (mode == "qt-echo")
        return serveQtEcho(app, where);
    std::fprintf(stderr, "link_bench_peer: unknown mode %s\n", argv[1]);
    return 2;
}
