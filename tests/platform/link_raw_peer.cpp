// link_raw_peer SOCKET TOPIC: a bare link client for the trust tests, run under another uid.
// It connects to SOCKET, sends CONNECT for TOPIC and prints what came back: "reply" for a
// whole frame, "closed" when the server closed without one. Nothing of the library or Qt,
// so that it runs the same under any uid.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void putU32(std::string &out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char((v >> shift) & 0xff));
}

std::string field(const std::string &text)
{
    std::string out;
    putU32(out, std::uint32_t(text.size()));
    return out + text;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: link_raw_peer SOCKET TOPIC\n");
        return 2;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof addr.sun_path)
        return 2;
    std::strcpy(addr.sun_path, argv[1]);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::printf("connect failed: %s\n", std::strerror(errno));
        return 1;
    }
    // CONNECT, seq 1, version "1", the topic.
    std::string body(1, '\x01');
    putU32(body, 1);
    body += field("1") + field(argv[2]);
    std::string frame;
    putU32(frame, std::uint32_t(body.size()));
    frame += body;
    // The server may already have closed: no SIGPIPE, and a failed send still reads below.
    (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);

    std::string in;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) {
            std::printf("no answer\n");
            return 1;
        }
        char chunk[256];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            std::printf(in.empty() ? "closed\n" : "cut short\n");
            return 0;
        }
        in.append(chunk, size_t(n));
        if (in.size() >= 4) {
            const auto b = [&](int i) { return std::uint32_t(std::uint8_t(in[size_t(i)])); };
            const std::uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
            if (in.size() >= 4 + length) {
                std::printf("reply\n");
                return 0;
            }
        }
    }
}
