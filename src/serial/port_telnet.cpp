// The telnet line: a TCP connection with telnet on it, the codec of
// telnet_codec.h between the rings and the socket. The options are agreed
// at the open; a server that takes COM-PORT-OPTION (RFC 2217) is told the
// rate, 8N1, the flow control and DTR, and reports DCD, which is then the
// carrier (not with --local). A flush purges the server's buffers.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "serial/port.h"
#include "serial/port_clock.h"
#include "serial/port_state.h"
#include "serial/port_telnet.h"
#include "system/io.h"
#include "system/signals.h"

namespace {

constexpr int64_t NEGOTIATION_US = 10000000;  // the options agreed within this
constexpr int64_t SETTLE_US = 1000000;        // once binary is agreed: the other answers
constexpr int64_t COM_ANSWER_US = 2000000;    // the com port's first modem state
constexpr int WRITE_CHUNK = 16384;            // data bytes encoded at once

void say(const PortState& s, const char* reason) {
    std::fprintf(stderr, "pcord: %s: %s\n", s.tcp.device.c_str(), reason);
}

ssize_t send_some(const PortState& s, const uint8_t* from, size_t n) {
    for (;;) {
        const ssize_t put = send(s.io.out_fd, from, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put >= 0 || errno != EINTR) return put;
    }
}

// Waits for `events` on the socket until `until_us`, waking for a requested
// termination; false on time-out or termination.
bool wait_socket(const PortState& s, short events, int64_t until_us) {
    pollfd fds[2] = {{s.io.in_fd, events, 0}, {signal_wake_fd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int64_t left = until_us - port_clock_us();
    if (left <= 0 || signal_terminate_requested()) return false;
    return io_poll(fds, count, int((left + 999) / 1000)) > 0 && fds[0].revents != 0;
}

// After decoding: what the server's modem state says about the carrier.
void note_modem_state(PortState& s) {
    TelnetLine& t = s.telnet;
    if (t.watch_dcd && t.codec.modem_state_known && !(t.codec.modem_state & COM_MODEM_DCD)) t.dcd_lost = true;
}

// The negotiation's reads: data that comes meanwhile waits in the ring.
// 1 read, 0 the connection ended, -1 nothing now.
int negotiation_read(PortState& s) {
    uint8_t buffer[4096];
    const int room = std::min<int>(int(sizeof buffer), s.rx.free_space());
    if (room <= 0) return -1;
    ssize_t got = 0;
    do {
        got = recv(s.io.in_fd, buffer, size_t(room), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return 0;
    if (got < 0) return -1;
    s.io.bytes_in += got;
    const int data = telnet_decode(s.telnet.codec, buffer, int(got));
    s.rx.append(buffer, data);
    return 1;
}

// Sends the codec's requests during the negotiation, waiting for room:
// 1 sent, 0 not within `until_us` (or a termination), -1 the connection
// is gone.
int negotiation_send(PortState& s, int64_t until_us) {
    for (;;) {
        const int left = telnet_push(s);
        if (left <= 0) return left == 0 ? 1 : -1;
        if (!wait_socket(s, POLLOUT, until_us)) return 0;
    }
}

}  // namespace

int telnet_open(PortState& s, int32_t bits_per_second, unsigned options) {
    TelnetLine& t = s.telnet;
    t = TelnetLine{};
    // The end that connected is the client: it offers COM-PORT-OPTION.
    telnet_start(t.codec, s.tcp.listen_port.empty());
    const int64_t until = port_clock_us() + NEGOTIATION_US;
    int64_t settle_until = 0;
    for (;;) {
        const int sent = negotiation_send(s, until);
        if (sent < 0) {
            if (s.io.bytes_in == 0 && !signal_terminate_requested()) return 1;
            say(s, "the connection ended during the telnet negotiation");
            return -1;
        }
        if (sent == 0) break;
        if (t.codec.binary_refused) {
            say(s, "the telnet peer refuses binary mode");
            return -1;
        }
        const int64_t now = port_clock_us();
        if (telnet_binary(t.codec)) {
            if (settle_until == 0) settle_until = now + SETTLE_US;
            if (telnet_com_port(t.codec) && !t.com_port) {
                t.com_port = true;
                telnet_com_setup(t.codec, uint32_t(bits_per_second), !(options & PORT_LOCAL));
                settle_until = now + COM_ANSWER_US;
                continue;
            }
            const bool answered = !t.com_port || t.codec.modem_state_known;
            if ((telnet_settled(t.codec) && answered) || now >= settle_until) {
                t.watch_dcd = t.com_port && !(options & PORT_LOCAL);
                // A carrier low from the start is said once, by the session.
                note_modem_state(s);
                return 0;
            }
        }
        if (now >= until) break;
        const int64_t wake = settle_until != 0 ? std::min(until, settle_until) : until;
        // With the ring full of data that came ahead of the answers nothing
        // more is read until the options are agreed: the socket stays
        // readable, and only its end (or the deadline) may wake the wait.
        const bool room = s.rx.free_space() > 0;
        if (!wait_socket(s, room ? POLLIN : short(POLLRDHUP), wake)) {
            if (signal_terminate_requested()) break;
            continue;
        }
        if (!room || negotiation_read(s) == 0) {
            if (s.io.bytes_in == 0) return 1;
            say(s, "the connection ended during the telnet negotiation");
            return -1;
        }
    }
    if (signal_terminate_requested())
        say(s, "interrupted");
    else if (!telnet_binary(t.codec))
        say(s, "no telnet answer within 10 seconds (binary mode was not agreed)");
    else
        say(s, "the telnet negotiation could not be sent");
    return -1;
}

int telnet_push(PortState& s) {
    TelnetLine& t = s.telnet;
    while (t.wire_sent < t.wire.size()) {
        const ssize_t put = send_some(s, t.wire.data() + t.wire_sent, t.wire.size() - t.wire_sent);
        if (put < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : -1;
        t.wire_sent += size_t(put);
    }
    t.wire.clear();
    t.wire_sent = 0;
    TelnetCodec& c = t.codec;
    const size_t waiting = telnet_reply_waiting(c);
    if (waiting == 0) return 0;
    const ssize_t put = send_some(s, c.reply.data() + c.reply_sent, waiting);
    if (put < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : -1;
    telnet_reply_sent(c, size_t(put));
    return telnet_reply_waiting(c) == 0 ? 0 : 1;
}

int telnet_waiting(const PortState& s) {
    return int(s.telnet.wire.size() - s.telnet.wire_sent + telnet_reply_waiting(s.telnet.codec));
}

ssize_t telnet_read(PortState& s, uint8_t* to, int n) {
    ssize_t got = 0;
    do {
        got = recv(s.io.in_fd, to, size_t(n), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    s.io.bytes_in += got;
    const int data = telnet_decode(s.telnet.codec, to, int(got));
    if (telnet_reply_waiting(s.telnet.codec) > 0 && telnet_push(s) < 0) s.telnet.gone = true;
    note_modem_state(s);
    if (data > 0) return data;
    // Only commands. One read a call, whatever the kernel holds: a peer that
    // keeps the socket full of commands must not hold the caller, whose
    // wait goes on with its own deadline (and whose output goes on too).
    errno = EAGAIN;
    return -1;
}

ssize_t telnet_write(PortState& s, const uint8_t* from, int n) {
    TelnetLine& t = s.telnet;
    const int waiting = telnet_push(s);
    if (waiting != 0) {
        if (waiting > 0) errno = EAGAIN;
        return -1;
    }
    const int chunk = std::min(n, WRITE_CHUNK);
    t.scratch.resize(2 * size_t(chunk));
    int taken = 0;
    const int length = telnet_encode(t.codec, from, chunk, t.scratch.data(), 2 * chunk, &taken);
    const ssize_t put = send_some(s, t.scratch.data(), size_t(length));
    if (put < 0) return -1;  // nothing taken (EAGAIN) or the connection is gone
    if (put < length) {
        // The rest waits, whole: what the socket took may end inside a unit.
        std::swap(t.wire, t.scratch);
        t.wire.resize(size_t(length));
        t.wire_sent = size_t(put);
    }
    return taken;
}

void telnet_purge(PortState& s, uint8_t what) {
    TelnetLine& t = s.telnet;
    if (what == COM_PURGE_TO_SEND && t.wire_sent < t.wire.size()) {
        // Keep only the end of the unit the socket has begun.
        const int n = int(t.wire.size());
        int i = 0;
        while (size_t(i) < t.wire_sent) i += telnet_unit_length(t.codec, t.wire.data(), n, i);
        t.wire.resize(size_t(i));
    }
    if (!t.com_port) return;
    telnet_com_request(t.codec, COM_PURGE_DATA, &what, 1);
    if (telnet_push(s) < 0) s.telnet.gone = true;
    if (what == COM_PURGE_TO_SEND) pacing_far_purged(s.pacing, port_clock_us());
}

void telnet_set_dtr(PortState& s, bool on) {
    if (!s.telnet.com_port) return;
    const uint8_t value = on ? COM_CONTROL_DTR_ON : COM_CONTROL_DTR_OFF;
    telnet_com_request(s.telnet.codec, COM_SET_CONTROL, &value, 1);
    if (telnet_push(s) < 0) s.telnet.gone = true;
}

bool telnet_dcd_lost(const TelnetLine& t) { return t.dcd_lost; }

bool telnet_gone(const TelnetLine& t) { return t.gone; }
