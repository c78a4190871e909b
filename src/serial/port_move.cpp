// Moving bytes between the rings and the line: input into the receive
// ring, and queued output to the kernel. When it goes is decided here: a
// block at once, a few bytes on a socket with what follows them, and
// otherwise at the next look at the line, which every port call takes at
// most once a millisecond; how much goes is the pacing's (port_pacing.cpp).
// Nothing here waits.
#include "serial/port_move.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "serial/port.h"
#include "serial/port_carrier.h"
#include "serial/port_clock.h"
#include "serial/port_io.h"
#include "serial/port_state.h"
#include "serial/port_tcp.h"
#include "serial/port_telnet.h"
#include "system/io.h"

namespace {

constexpr int64_t PUMP_INTERVAL_US = 1000;  // port calls look at the line at most this often
constexpr int SMALL_PUT = 8;                // bytes put at once that may wait a moment for company

void take_input(PortState& s) {
    int run = 0;
    uint8_t* to = s.rx.free_run(&run);
    const int got = line_read_some(s, to, run);
    s.rx.commit(got);
    if (got == run && s.rx.free_space() > 0) {
        to = s.rx.free_run(&run);  // the ring wrapped
        s.rx.commit(line_read_some(s, to, run));
    }
}

// The kernel refused output (took `n` of it first).
void refused(PortState& s, int n, int64_t now) {
    s.out.kernel_full = true;
    s.out.kernel_full_us = now;
    pacing_wrote(s.pacing, n, true, s.tx.count, now);
}

// A blocking descriptor (fd 1 of "-") is asked first: false when it has no
// room or has gone.
bool blocking_output_ready(PortState& s, int64_t now) {
    pollfd p{s.io.out_fd, POLLOUT, 0};
    if (io_poll(&p, 1, 0) < 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        line_hang_up(s.io, false);
        return false;
    }
    if (!(p.revents & POLLOUT)) {
        s.out.kernel_full = true;
        pacing_wrote(s.pacing, 0, true, s.tx.count, now);
        return false;
    }
    return true;
}

void give_output(PortState& s, int room, int64_t now, bool look) {
    if (room <= 0 || s.tx.count == 0) {
        s.out.kernel_full = false;  // the pacing, not the kernel, holds output back
        return;
    }
    if (s.line.out_blocking) {
        if (!blocking_output_ready(s, now)) return;
    } else if (s.out.kernel_full && !look && now - s.out.kernel_full_us < PUMP_INTERVAL_US) {
        // Refused a moment ago and poll() has not said there is room since:
        // asking again would cost a system call for nothing.
        return;
    }
    s.out.kernel_full = false;
    room = std::min(room, s.line.write_chunk);
    while (room > 0 && s.tx.count > 0) {
        int run = 0;
        const uint8_t* from = s.tx.oldest_run(&run);
        run = std::min(run, room);
        const ssize_t put = line_write_some(s, from, run);
        if (put < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                refused(s, 0, now);
            else
                line_hang_up(s.io, false);  // EIO, EPIPE, ECONNRESET: the line is gone
            return;
        }
        s.tx.consume(int(put));
        room -= int(put);
        if (put > 0) s.out.wrote = true;
        if (put < run) return refused(s, int(put), now);
        pacing_wrote(s.pacing, int(put), false, s.tx.count, now);
        // A blocking descriptor gets one write per POLLOUT.
        if (s.line.out_blocking) return;
    }
}

// Moves what can move now. look_rx false: input is not taken into the ring
// (the line was looked at a moment ago, or the caller reads it itself).
// look false: only newly queued bytes call.
void transfer(PortState& s, int64_t now, bool look_rx, bool look) {
    if (s.io.hung_up && s.io.input_ended) return;  // nothing can move any more
    if (look_rx && s.rx.free_space() > 0) take_input(s);
    if (s.line.origin == LineOrigin::telnet && !s.io.hung_up &&
        (telnet_gone(s.telnet) || (telnet_waiting(s) > 0 && telnet_push(s) < 0)))
        line_hang_up(s.io, false);
    if (s.tx.count > 0 && !s.io.hung_up) give_output(s, pacing_room(s.pacing, s.tx.count, now), now, look);
}

}  // namespace

void port_queued(AsyncPort* port, int length) {
    PortState& s = *port->state;
    // A block goes to the kernel now. On a socket, where each write is a
    // packet of its own, a few bytes (a frame's number, its check, a reply)
    // wait for the next look at the line, a wait or a flush, so that they
    // travel with what follows them; on a fast one, blocks do as well,
    // until a send carries a quarter of what the ring may hold.
    if (s.line.out_socket && (length <= SMALL_PUT || pacing_gathers(s.pacing, s.tx, s.tx_size))) return;
    s.out.tx_dirty = true;
    port_pump(port);
}

void output_flushed(Output& out) { out.tx_dirty = false; }

void output_room(Output& out) { out.kernel_full = false; }

void port_pump(AsyncPort* port, bool force, bool take_rx) {
    PortState* s = port->state;
    if (!s || !s->open) {
        port->modem_status = 0;
        return;
    }
    const int64_t now = port_clock_us();
    const bool look = force || now - s->out.last_look_us >= PUMP_INTERVAL_US;
    if (look || s->out.tx_dirty) {
        transfer(*s, now, look && take_rx, look);
        if (look) s->out.last_look_us = now;
        s->out.tx_dirty = false;
    }
    // A scan's connection ending does not end a listening line: a new one
    // takes its place, and takes output at once.
    if (s->io.hung_up && !s->carrier.lost && tcp_listen_again(*s)) s->out.kernel_full = false;
    port_refresh_status(port, now, false);
}

int port_read_direct(AsyncPort* port, uint8_t* to, int n) {
    PortState* s = port->state;
    if (!s || !s->open || s->io.hung_up) return 0;
    // An empty ring takes what comes after the n bytes in the same read: a
    // block's check and the next frame's start then cost no read (and no
    // wait) of their own. Bytes in the ring would be older than these.
    int spill_n = 0;
    uint8_t* spill = s->rx.count == 0 ? s->rx.free_run(&spill_n) : nullptr;
    const int got = line_read_some(*s, to, n, spill, spill ? spill_n : 0);
    if (got <= n) return got;
    s->rx.commit(got - n);
    return n;
}
