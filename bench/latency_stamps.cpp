// The stamps of latency_stamps.h, and the socket stamps: this file defines read, write, recv
// and send, which the benchmark executables export (-Wl,--export-dynamic-symbol), so that
// Qt's own socket calls land here as well as ours. Each goes straight to the system call and,
// when the bytes carry part of a move, stamps it: a write before the call, a read once it has
// returned. By what the bytes hold:
//   cmd-key-out/in     a game command line with " GRK " (the game's poke to its IRC client)
//   cmd-data-out/in    a game command line with " GRD "
//   irc-out/in         an IRC line "PRIVMSG ... :\1GRD ..." (the data line on the IRC socket)
//   poke-out/in        link frames for the items KEYn and DATAn (the delivery to the game)
//   ack-out/in         TAKEN and ACK of one poke together (any poke's: bench_e2e picks those
//                      of the key line by their order)
// Every other read and write passes without a stamp.

#include "latency_stamps.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef GRIDWICK_STAMP_PROGRAM
#error "GRIDWICK_STAMP_PROGRAM names the program in its stamps"
#endif

namespace stamps {

namespace {

int openFile()
{
    const char *dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir)
        return -1;
    const std::string name = path(dir);
    return int(syscall(SYS_openat, AT_FDCWD, name.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

int file()
{
    static const int fd = openFile();
    return fd;
}

// Opened at load time, so that no stamp on the measured path pays for the open.
[[gnu::constructor]] void openEarly()
{
    file();
}

bool holds(const void *bytes, std::size_t size, const char *what)
{
    return memmem(bytes, size, what, std::strlen(what)) != nullptr;
}

// TAKEN and ACK of one poke in one write, as our server answers a poke whose handler ran no
// event loop: frames of 9 bytes, ops 0x83 and 0x81.
bool isTakenAck(const void *bytes, std::size_t size)
{
    const auto *b = static_cast<const unsigned char *>(bytes);
    return size == 18 && b[3] == 5 && b[4] == 0x83 && b[12] == 5 && b[13] == 0x81;
}

const char *classify(const void *bytes, std::size_t size, bool out)
{
    if (isTakenAck(bytes, size))
        return out ? "ack-out" : "ack-in";
    if (holds(bytes, size, "PRIVMSG ")) {
        if (holds(bytes, size, "\001GRD "))
            return out ? "irc-out" : "irc-in";
        return nullptr;
    }
    if (holds(bytes, size, "/ctcp ")) {
        if (holds(bytes, size, " GRK "))
            return out ? "cmd-key-out" : "cmd-key-in";
        if (holds(bytes, size, " GRD "))
            return out ? "cmd-data-out" : "cmd-data-in";
        return nullptr;
    }
    if (holds(bytes, size, "KEY") && holds(bytes, size, "DATA"))
        return out ? "poke-out" : "poke-in";
    return nullptr;
}

void stampOut(const void *bytes, std::size_t size)
{
    if (const char *event = classify(bytes, size, true))
        stamp(event);
}

void stampIn(std::int64_t t, const void *bytes, ssize_t size)
{
    if (size <= 0)
        return;
    if (const char *event = classify(bytes, std::size_t(size), false))
        write(t, event);
}

} // namespace

std::int64_t now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void write(std::int64_t t, const char *event, const char *detail)
{
    const int fd = file();
    if (fd < 0)
        return;
    const int saved = errno;
    char line[256];
    const int n =
        std::snprintf(line, sizeof line, "%lld %s %s%s%s\n", static_cast<long long>(t),
                      GRIDWICK_STAMP_PROGRAM, event, detail ? " " : "", detail ? detail : "");
    if (n > 0)
        syscall(SYS_write, fd, line, std::size_t(std::min(n, int(sizeof line) - 1)));
    errno = saved;
}

} // namespace stamps

extern "C" {

ssize_t write(int fd, const void *bytes, size_t size)
{
    stamps::stampOut(bytes, size);
    return ssize_t(syscall(SYS_write, fd, bytes, size));
}

ssize_t send(int fd, const void *bytes, size_t size, int flags)
{
    stamps::stampOut(bytes, size);
    return ssize_t(syscall(SYS_sendto, fd, bytes, size, flags, nullptr, 0));
}

ssize_t read(int fd, void *bytes, size_t size)
{
    const auto n = ssize_t(syscall(SYS_read, fd, bytes, size));
    stamps::stampIn(stamps::now(), bytes, n);
    return n;
}

ssize_t recv(int fd, void *bytes, size_t size, int flags)
{
    const auto n = ssize_t(syscall(SYS_recvfrom, fd, bytes, size, flags, nullptr, nullptr));
    stamps::stampIn(stamps::now(), bytes, n);
    return n;
}

} // extern "C"
