// The plain-copy baseline of the speed bench: read(2) and write(2) of up to
// 1 MiB at a time, nothing else, so that a line's own cost shows.
//   bigcopy [-n BYTES] [-l PORT | -c PORT]
// Copies standard input to standard output until end of file, or until
// BYTES have been copied (a pty never ends). -l PORT: the input is the one
// connection taken on 127.0.0.1:PORT; -c PORT: the output is a connection
// to 127.0.0.1:PORT, shut down for writing at the end and held until the
// peer closes, so that the copy ends when the last byte has been read.
// Built with the project (CMake target bigcopy).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t BUFFER = size_t(1) << 20;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int accept_one(int port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = loopback(port);
    if (l < 0 || bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) return -1;
    const int c = accept(l, nullptr, nullptr);
    close(l);
    return c;
}

int connect_to(int port) {
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    if (c < 0 || connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
    return c;
}

bool write_all(int fd, const uint8_t* from, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, from, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        from += put;
        n -= size_t(put);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long long limit = -1;
    int in = 0, out = 1, listen_port = 0, connect_port = 0;
    for (int opt; (opt = getopt(argc, argv, "n:l:c:")) != -1;) {
        if (opt == 'n')
            limit = std::atoll(optarg);
        else if (opt == 'l')
            listen_port = std::atoi(optarg);
        else if (opt == 'c')
            connect_port = std::atoi(optarg);
        else
            return 2;
    }
    if (listen_port && (in = accept_one(listen_port)) < 0) return std::perror("bigcopy: listen"), 1;
    if (connect_port && (out = connect_to(connect_port)) < 0) return std::perror("bigcopy: connect"), 1;
    std::vector<uint8_t> buffer(BUFFER);
    long long copied = 0;
    while (limit < 0 || copied < limit) {
        size_t want = BUFFER;
        if (limit >= 0 && uint64_t(limit - copied) < want) want = size_t(limit - copied);
        const ssize_t got = read(in, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::perror("bigcopy: read"), 1;
        if (got == 0) break;
        if (!write_all(out, buffer.data(), size_t(got))) return std::perror("bigcopy: write"), 1;
        copied += got;
    }
    if (connect_port) {
        shutdown(out, SHUT_WR);
        uint8_t byte = 0;
        while (read(out, &byte, 1) > 0) {
        }
    }
    return limit >= 0 && copied < limit ? 1 : 0;
}
