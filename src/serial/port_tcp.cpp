// The TCP line: a connection stands for the cable, its end for the carrier.
// "tcp:HOST:PORT" connects (HOST a name, an IPv4 address or an IPv6 one in
// brackets); "tcp::PORT" listens on every address, IPv6 and IPv4, and takes
// one connection. What the kernel holds for the peer is read with SIOCOUTQ.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serial/port_state.h"
#include "system/console.h"
#include "system/io.h"
#include "system/signals.h"

namespace {

constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int ACCEPT_TIMEOUT_MS = 60000;

void say(const char* device, const char* reason) { std::fprintf(stderr, "pcord: %s: %s\n", device, reason); }

// Waits for `events` on fd for at most timeout_ms, waking for a requested
// termination. The revents, 0 on time-out or termination. Any other wake
// (a continuation after Ctrl-Z) waits on for the rest of the time.
int wait_for(int fd, short events, int timeout_ms) {
    const int64_t end = port_clock_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {signal_wake_fd(), POLLIN, 0}};
        const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
        const int64_t left_ms = (end - port_clock_us() + 999) / 1000;
        if (signal_terminate_requested() || left_ms <= 0 || io_poll(fds, count, int(left_ms)) <= 0) return 0;
        if (fds[0].revents != 0 || signal_terminate_requested()) return fds[0].revents;
        signal_drain_wake_fd();
        console_resume();
    }
}

// Splits "HOST:PORT" ("[v6]:PORT" too); false when there is no port.
bool split_host_port(const char* text, std::string* host, std::string* port) {
    std::string t = text;
    const size_t colon = t.rfind(':');
    if (colon == std::string::npos || colon + 1 == t.size()) return false;
    *host = t.substr(0, colon);
    *port = t.substr(colon + 1);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    return true;
}

int connect_to(const char* device, const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (lookup != 0) {
        say(device, gai_strerror(lookup));
        return -1;
    }
    int error = ETIMEDOUT;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (errno == EINPROGRESS) {
                error = ETIMEDOUT;
                if (wait_for(fd, POLLOUT, CONNECT_TIMEOUT_MS) != 0) {
                    socklen_t length = sizeof error;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                } else if (signal_terminate_requested()) {
                    error = EINTR;
                }
            }
            if (error != 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    freeaddrinfo(found);
    if (fd < 0) say(device, std::strerror(error));
    return fd;
}

int listen_on(const char* device, const std::string& port) {
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (end == port.c_str() || *end != '\0' || number <= 0 || number > 65535) {
        say(device, "not a port number");
        return -1;
    }
    // One IPv6 socket takes IPv4 connections too; without IPv6, IPv4 alone.
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1, no = 0;
    int bound = -1;
    if (listener >= 0) {
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(uint16_t(number));
        bound = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (bound != 0 && errno == EADDRINUSE) {
            say(device, std::strerror(errno));
            close(listener);
            return -1;
        }
    }
    if (bound != 0) {
        if (listener >= 0) close(listener);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) {
            say(device, std::strerror(errno));
            return -1;
        }
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(uint16_t(number));
        bound = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (bound != 0 || listen(listener, 1) != 0) {
        say(device, std::strerror(errno));
        close(listener);
        return -1;
    }
    std::fprintf(stderr, "pcord: waiting for a connection on TCP port %ld\n", number);
    std::fflush(stderr);
    int fd = -1;
    if (wait_for(listener, POLLIN, ACCEPT_TIMEOUT_MS) & POLLIN) {
        fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) say(device, std::strerror(errno));
    } else {
        say(device, signal_terminate_requested() ? "interrupted" : "no connection within 60 seconds");
    }
    close(listener);
    return fd;
}

}  // namespace

bool is_tcp_device(const char* device) { return std::strncmp(device, "tcp:", 4) == 0; }

int open_tcp(PortState& s, const char* device) {
    const char* rest = device + 4;
    int fd = -1;
    if (rest[0] == ':') {
        fd = listen_on(device, rest + 1);
    } else {
        std::string host, port;
        if (!split_host_port(rest, &host, &port)) {
            say(device, "expected tcp:HOST:PORT or tcp::PORT");
            return -1;
        }
        fd = connect_to(device, host, port);
    }
    if (fd < 0) return -1;
    // Frames go out as they are queued: no waiting to fill a segment.
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    s.on_tcp = true;
    s.in_fd = s.out_fd = fd;
    s.in_is_socket = s.out_is_socket = true;
    s.kind = LineKind::socket;
    return 0;
}
