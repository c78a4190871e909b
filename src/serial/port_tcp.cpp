// The TCP line: a connection stands for the cable, its end for the carrier.
// "tcp:HOST:PORT" connects (HOST a name, an IPv4 address or an IPv6 one in
// brackets); "tcp::PORT" listens on every address, IPv6 and IPv4, and
// "tcp::PORT@ADDRESS" on that address (or each of a name's) only, and takes
// one connection; one that ends before its first byte (a port scan) is
// dropped and listening goes on, within the same 60 s. "telnet:" in place
// of "tcp:" speaks telnet on the connection (port_telnet.cpp). What the
// kernel has not sent yet is read with SIOCOUTQNSD.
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
#include <vector>

#include "serial/port.h"
#include "serial/port_clock.h"
#include "serial/port_state.h"
#include "serial/port_tcp.h"
#include "serial/port_telnet.h"
#include "system/console.h"
#include "system/io.h"
#include "system/signals.h"

namespace {

constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int64_t ACCEPT_TIMEOUT_US = 60000000;
constexpr size_t MAX_LISTENERS = 4;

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

int port_number(const std::string& port) {
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (end == port.c_str() || *end != '\0' || number <= 0 || number > 65535) return 0;
    return int(number);
}

int bound_listener(int family, const sockaddr* address, socklen_t length) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1, no = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Unspecified: one IPv6 socket takes IPv4 connections too. A given
    // IPv6 address takes its own family only.
    if (family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(address);
        const int v6only = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr) ? no : yes;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(fd, address, length) != 0 || listen(fd, 1) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The listening sockets of `where` (empty: every address, IPv6 and IPv4;
// else a name or an address, whose every address is listened on).
bool open_listeners(const char* device, const std::string& where, int number, std::vector<int>* listeners) {
    if (where.empty()) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(uint16_t(number));
        int fd = bound_listener(AF_INET6, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (fd < 0 && errno != EADDRINUSE) {
            // Without IPv6, IPv4 alone.
            sockaddr_in a4{};
            a4.sin_family = AF_INET;
            a4.sin_addr.s_addr = htonl(INADDR_ANY);
            a4.sin_port = htons(uint16_t(number));
            fd = bound_listener(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
        }
        if (fd < 0) {
            say(device, std::strerror(errno));
            return false;
        }
        listeners->push_back(fd);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(number);
    const int lookup = getaddrinfo(where.c_str(), service.c_str(), &hints, &found);
    if (lookup != 0) {
        say(device, gai_strerror(lookup));
        return false;
    }
    int error = EADDRNOTAVAIL;
    for (addrinfo* a = found; a && listeners->size() < MAX_LISTENERS; a = a->ai_next) {
        const int fd = bound_listener(a->ai_family, a->ai_addr, a->ai_addrlen);
        if (fd >= 0)
            listeners->push_back(fd);
        else
            error = errno;
    }
    freeaddrinfo(found);
    if (listeners->empty()) say(device, std::strerror(error));
    return !listeners->empty();
}

// Takes one connection before `until_us`; -1 when none came (said why).
int accept_one(const char* device, const std::vector<int>& listeners, int64_t until_us) {
    pollfd fds[MAX_LISTENERS + 1];
    nfds_t count = 0;
    for (const int fd : listeners) fds[count++] = {fd, POLLIN, 0};
    if (signal_wake_fd() >= 0) fds[count++] = {signal_wake_fd(), POLLIN, 0};
    for (;;) {
        const int64_t left = until_us - port_clock_us();
        if (signal_terminate_requested()) {
            say(device, "interrupted");
            return -1;
        }
        if (left <= 0) {
            say(device, "no connection within 60 seconds");
            return -1;
        }
        if (io_poll(fds, count, int((left + 999) / 1000)) <= 0) continue;
        for (size_t i = 0; i < listeners.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const int fd = accept4(listeners[i], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) return fd;
            // A connection reset while it waited: keep listening.
            if (errno != ECONNABORTED && errno != EAGAIN && errno != EINTR) {
                say(device, std::strerror(errno));
                return -1;
            }
        }
        if (count > listeners.size() && (fds[count - 1].revents & POLLIN)) signal_drain_wake_fd();
    }
}

int listen_on(PortState& s, const char* device, const std::string& port, const std::string& where) {
    const int number = port_number(port);
    if (number == 0) {
        say(device, "not a port number");
        return -1;
    }
    std::vector<int> listeners;
    if (!open_listeners(device, where, number, &listeners)) return -1;
    if (where.empty())
        std::fprintf(stderr, "pcord: waiting for a connection on TCP port %d\n", number);
    else
        std::fprintf(stderr, "pcord: waiting for a connection on TCP port %d at %s\n", number, where.c_str());
    std::fflush(stderr);
    const int fd = accept_one(device, listeners, s.tcp.listen_until_us);
    for (const int l : listeners) close(l);
    return fd;
}

// Splits the text after "tcp:" or "telnet:" into a host to connect to, or
// (a leading ':') a port to listen on with an optional "@ADDRESS".
bool parse_target(const char* rest, bool* listening, std::string* host, std::string* port) {
    if (rest[0] == ':') {
        *listening = true;
        std::string t = rest + 1;
        const size_t at = t.find('@');
        *port = t.substr(0, at);
        *host = at == std::string::npos ? "" : t.substr(at + 1);
        if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
        return !port->empty() && (at == std::string::npos || !host->empty());
    }
    *listening = false;
    return split_host_port(rest, host, port);
}

int open_connection(PortState& s, const char* device) {
    const bool telnet = std::strncmp(device, "telnet:", 7) == 0;
    const char* rest = device + (telnet ? 7 : 4);
    bool listening = false;
    std::string host, port;
    if (!parse_target(rest, &listening, &host, &port)) {
        say(device, telnet ? "expected telnet:HOST:PORT, telnet::PORT or telnet::PORT@ADDRESS"
                           : "expected tcp:HOST:PORT, tcp::PORT or tcp::PORT@ADDRESS");
        return -1;
    }
    if (!listening) return connect_to(device, host, port);
    s.tcp.listen_port = port;
    s.tcp.listen_address = host;
    return listen_on(s, device, port, host);
}

void take_connection(PortState& s, int fd) {
    // Frames go out as they are queued: no waiting to fill a segment.
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    line_take_connection(s.io, fd);
}

// The connection, and telnet on it where asked: 0 made; 1 the connection
// ended before its first byte; -1 failed, said why.
int take_and_negotiate(PortState& s, int fd, int32_t bits_per_second, unsigned options) {
    take_connection(s, fd);
    return s.line.origin == LineOrigin::telnet ? telnet_open(s, bits_per_second, options) : 0;
}

void give_up_connection(PortState& s) {
    close(s.io.in_fd);
    s.io.in_fd = s.io.out_fd = -1;
}

// What the line made is; its far serial line decided afresh, since a new
// caller's server may or may not take RFC 2217.
void describe(PortState& s, int32_t bits_per_second, unsigned options) {
    const TelnetLine& t = s.telnet;
    const int32_t far = line_far_bps(t.com_port, t.codec.baud_answered, bits_per_second);
    s.line = line_describe(s.line.origin, s.io.in_fd, s.io.out_fd, bits_per_second, options, far);
}

}  // namespace

int open_tcp(PortState& s, const char* device, int32_t bits_per_second, unsigned options) {
    s.tcp.device = device;
    s.tcp.listen_until_us = port_clock_us() + ACCEPT_TIMEOUT_US;
    int fd = open_connection(s, device);
    for (;;) {
        if (fd < 0) return -1;
        const int opened = take_and_negotiate(s, fd, bits_per_second, options);
        if (opened == 0) break;
        // A listening line whose caller went before its first byte waits on.
        if (opened > 0 && !s.tcp.listen_port.empty() && port_clock_us() < s.tcp.listen_until_us) {
            say(device, "the connection ended before its first byte; listening on");
            give_up_connection(s);
            fd = listen_on(s, device, s.tcp.listen_port, s.tcp.listen_address);
            continue;
        }
        if (opened > 0) say(device, "the connection ended before the telnet negotiation");
        return -1;
    }
    describe(s, bits_per_second, options);
    return 0;
}

bool tcp_listen_again(PortState& s) {
    const TcpLine& t = s.tcp;
    if (t.listen_port.empty() || s.io.bytes_in > 0 || port_clock_us() >= t.listen_until_us) return false;
    const char* device = t.device.c_str();
    const int32_t bits_per_second = s.line.bits_per_second;
    give_up_connection(s);
    for (;;) {
        say(device, "the connection ended before its first byte; listening on");
        const int fd = listen_on(s, device, t.listen_port, t.listen_address);
        if (fd < 0) {
            s.tcp.listen_port.clear();
            line_hang_up(s.io, true);
            return false;
        }
        const int opened = take_and_negotiate(s, fd, bits_per_second, s.options);
        if (opened == 0) break;
        give_up_connection(s);
        if (opened < 0 || port_clock_us() >= t.listen_until_us) {
            s.tcp.listen_port.clear();
            line_hang_up(s.io, true);
            return false;
        }
    }
    describe(s, bits_per_second, s.options);
    pacing_start(s.pacing, s.line, s.io.out_fd, s.lead_limit, port_clock_us());
    return true;
}
