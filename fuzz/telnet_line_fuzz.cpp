// The telnet line's reading and writing (port_telnet.cpp) over a real
// socket pair, fed whatever a peer may send: commands, subnegotiations and
// com-port (RFC 2217) answers and requests among data. The first byte
// chooses the case:
//   bit 0  the com-port option is agreed;
//   bit 1  the input comes during the negotiation at the open (telnet_open,
//          the peer's end closed after it), else on an open line;
//   rest   where the input is cut, how much a read asks for, and when the
//          peer reads what pcord sends and when pcord writes, purges or
//          sets DTR.
// What must hold:
//   - the negotiation ends promptly once the peer's end has closed (at once
//     or after its settle time), whatever came first, and what it says is
//     whole commands;
//   - every read returns, its data are never more than the bytes that came,
//     and the receive ring never holds more than its size;
//   - what waits to be sent never passes its bound, however the peer floods
//     requests and does not read;
//   - what pcord sends, read by a peer, is whole commands and
//     subnegotiations around exactly the data that telnet_write took, in
//     order.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "serial/port_state.h"
#include "serial/port_telnet.h"
#include "serial/telnet_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

// A small pseudo-random stream from the input's first byte.
struct Steps {
    unsigned state;
    unsigned next(unsigned range) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % range;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Everything the peer end holds now, appended to `to`.
void peer_read(int fd, Bytes& to) {
    uint8_t buffer[8192];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return;
        to.insert(to.end(), buffer, buffer + got);
    }
}

// Sends what it can of from[at..] to the peer's socket; the new `at`.
size_t peer_write(int fd, const uint8_t* from, size_t at, size_t end) {
    while (at < end) {
        const ssize_t put = send(fd, from + at, end - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put <= 0) break;
        at += size_t(put);
    }
    return at;
}

void check_bounds(const PortState& s) {
    const TelnetCodec& c = s.telnet.codec;
    if (c.reply_sent > c.reply.size()) violated("more of the answers sent than were queued");
    if (telnet_reply_waiting(c) > TELNET_REPLY_MAX) violated("the answers waiting passed their bound");
    if (c.reply.size() > 2 * TELNET_REPLY_MAX) violated("what was sent stays in the queue");
    if (s.rx.count > s.rx.capacity()) violated("the receive ring holds more than its size");
}

void make_port(PortState& s, int fd) {
    s = PortState{};
    s.rx.bytes.assign(2048, 0);
    s.tx.bytes.assign(4096, 0);
    s.io.in_fd = s.io.out_fd = fd;
    s.line = line_describe(LineOrigin::telnet, fd, fd, 19200, 0, 0);
    s.tcp.device = "telnet:fuzz";
}

// The negotiation: the input, then the peer's end closes for writing; the
// peer reads what pcord says meanwhile, as a real one does.
void negotiate(int ours, int peer, const uint8_t* data, size_t size) {
    PortState s;
    make_port(s, ours);
    // The socket pair holds the whole input (fuzz inputs are small).
    if (peer_write(peer, data, 0, size) != size) return;
    shutdown(peer, SHUT_WR);
    Bytes said;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) peer_read(peer, said);
        }
        peer_read(peer, said);
    });
    // The reasons it gives go to standard error, once per input: not kept.
    fflush(stderr);
    const int saved = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    const auto start = std::chrono::steady_clock::now();
    const int opened = telnet_open(s, 19200, 0);
    const double took = seconds_since(start);
    dup2(saved, 2);
    close(saved);
    close(null_fd);
    stop = true;
    reader.join();
    if (opened < -1 || opened > 1) violated("telnet_open's result");
    // At most the settle time of the com port's first answer (2 s) after
    // the input: never the whole 10 s, never a spin on a closed socket.
    if (took > 3.5) violated("the negotiation outlived the peer's end");
    if (opened == 1 && size != 0) violated("input came, yet the connection ended before its first byte");
    check_bounds(s);
    // What pcord said is commands and subnegotiations only, each whole.
    TelnetCodec listener;
    telnet_start(listener, false);
    if (telnet_decode(listener, said.data(), int(said.size())) != 0) violated("data in the negotiation");
    if (listener.state != 0) violated("what pcord said in the negotiation ends inside a unit");
    if (opened == 0) {
        uint8_t buffer[4096];
        for (int i = 0; i < 100000; ++i) {
            const ssize_t got = telnet_read(s, buffer, int(sizeof buffer));
            if (got == 0) break;
            if (got < 0 && errno != EAGAIN) break;
            check_bounds(s);
        }
    }
}

// An open line: the input arrives in pieces while pcord reads, writes,
// purges and sets DTR, and the peer reads only now and then.
void line(int ours, int peer, bool com_port, Steps& steps, const uint8_t* data, size_t size) {
    PortState s;
    make_port(s, ours);
    TelnetLine& t = s.telnet;
    telnet_start(t.codec, true);
    uint8_t answers[] = {TELNET_IAC,    TELNET_DO,  TELNET_BINARY, TELNET_IAC,  TELNET_WILL,
                         TELNET_BINARY, TELNET_IAC, TELNET_DO,     TELNET_SGA,  TELNET_IAC,
                         TELNET_WILL,   TELNET_SGA, TELNET_IAC,    TELNET_DONT, TELNET_COM_PORT};
    if (com_port) answers[13] = TELNET_DO;
    telnet_decode(t.codec, answers, int(sizeof answers));
    t.com_port = telnet_com_port(t.codec);
    if (t.com_port) telnet_com_setup(t.codec, 19200, true);
    // What the peer receives: the negotiation's requests first.
    Bytes received(t.codec.reply.begin(), t.codec.reply.end());
    telnet_reply_sent(t.codec, telnet_reply_waiting(t.codec));

    // The peer's codec, binary agreed both ways, as a server.
    TelnetCodec reader;
    telnet_start(reader, false);
    reader.us_binary = reader.him_binary = TelnetSide::yes;
    reader.us_sga = reader.him_sga = TelnetSide::yes;

    Bytes written;  // the data telnet_write took, in order
    bool purged = false;
    uint8_t outgoing[6000];
    size_t at = 0;
    uint8_t buffer[4096];
    int rounds = 0;
    while (at < size || rounds < 4) {
        ++rounds;
        const size_t piece = 1 + steps.next(700);
        at = peer_write(peer, data, at, std::min(size, at + piece));
        // Reads until the socket is empty; each returns.
        for (int reads = 0;; ++reads) {
            if (reads > 10000) violated("reads that never empty the socket");
            const int ask = 1 + int(steps.next(sizeof buffer));
            const ssize_t got = telnet_read(s, buffer, ask);
            if (got > ask) violated("more data than asked for");
            check_bounds(s);
            if (got == 0) break;
            if (got < 0) {
                if (errno != EAGAIN) break;
                // Only commands, or nothing: read on while the socket holds more.
                pollfd p{ours, POLLIN, 0};
                if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
            }
        }
        switch (steps.next(8)) {
        case 0:
        case 1: {
            // Data out, the line's own bytes among it.
            const int n = 1 + int(steps.next(sizeof outgoing));
            for (int i = 0; i < n; ++i) outgoing[i] = uint8_t(steps.next(4) == 0 ? TELNET_IAC : steps.next(256));
            const ssize_t taken = telnet_write(s, outgoing, n);
            if (taken > n) violated("telnet_write took more than it was given");
            if (taken > 0) written.insert(written.end(), outgoing, outgoing + taken);
            break;
        }
        case 2: {
            const uint8_t what = steps.next(2) ? COM_PURGE_RECEIVED : COM_PURGE_TO_SEND;
            purged = purged || what == COM_PURGE_TO_SEND;
            telnet_purge(s, what);
            break;
        }
        case 3:
            telnet_set_dtr(s, steps.next(2) != 0);
            break;
        case 4:
            peer_read(peer, received);  // the peer reads now and then only
            break;
        default:
            if (telnet_push(s) < 0) return;  // the peer's end is gone: nothing more to check
            break;
        }
        check_bounds(s);
    }
    // The peer reads everything that waits.
    for (int i = 0; i < 100000 && telnet_waiting(s) > 0; ++i) {
        peer_read(peer, received);
        if (telnet_push(s) < 0) return;
    }
    peer_read(peer, received);
    // A purge of what was still to be sent drops data the socket had not
    // taken: the data then is a part of what was written, in order, and
    // only with a purge among the steps. Without one, it is all of it.
    const int n = telnet_decode(reader, received.data(), int(received.size()));
    const Bytes seen(received.begin(), received.begin() + n);
    if (!purged && seen != written) violated("the peer read other data than was written");
    size_t j = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        while (j < written.size() && written[j] != seen[i]) ++j;
        if (j == written.size()) violated("the peer read data that was never written");
        ++j;
    }
    if (reader.state != 0) violated("what pcord sent ends inside a unit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    Steps steps{flags * 2654435761u};
    if (flags & 2) {
        negotiate(pair[0], pair[1], data, size);
    } else {
        // Small buffers: what pcord sends backs up within a few units.
        const int small = 2048;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        line(pair[0], pair[1], (flags & 1) != 0, steps, data, size);
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
