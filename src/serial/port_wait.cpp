// Waiting: the one sleep on the line, in poll(), and the waits of port.h
// built on it. Every sleep has a bound and wakes for a termination.
#include <poll.h>

#include <algorithm>

#include "serial/port.h"
#include "serial/port_carrier.h"
#include "serial/port_clock.h"
#include "serial/port_move.h"
#include "serial/port_state.h"
#include "serial/port_telnet.h"
#include "serial/port_wait.h"
#include "system/console.h"
#include "system/io.h"
#include "system/signals.h"

namespace {

constexpr int64_t MODEM_POLL_US = 100000;   // DCD read this often while asleep
constexpr int64_t HANGUP_CHECK_US = 20000;  // what a sleep's poll counts for as a hang-up check

// The end of a wait of `hundredths` from now.
int64_t wait_end_us(int32_t hundredths) { return port_clock_us() + int64_t(std::max<int32_t>(hundredths, 0)) * 10000; }

int ceil_ms(int64_t us) { return int(std::min<int64_t>((us + 999) / 1000, 1000000)); }

// The output events to wake for, and the wake-up time the pacing asks for.
short output_events(PortState& s, int64_t now, int64_t* wake) {
    if (s.tx.count > 0) {
        // The kernel full, or output not paced by time: wake when it takes
        // more. Paced: wake when the queue has run low.
        const int64_t due = s.out.kernel_full ? 0 : pacing_due_us(s.pacing, now);
        if (due > 0) {
            *wake = std::min(*wake, due);
            return 0;
        }
        return POLLOUT;
    }
    // Telnet's own answers wait for room.
    return s.line.origin == LineOrigin::telnet && telnet_waiting(s) > 0 ? short(POLLOUT) : short(0);
}

unsigned ready_events(const PortState& s, unsigned events) {
    unsigned ready = 0;
    if ((events & PORT_WAIT_RX) && s.rx.count > 0) ready |= PORT_WAIT_RX;
    if ((events & PORT_WAIT_TX) && pacing_ring_room(s.pacing, s.tx, s.tx_size) > 0) ready |= PORT_WAIT_TX;
    return ready;
}

}  // namespace

bool sleep_on_line(PortState& s, int64_t until_us, bool want_rx, bool watch_line) {
    const int64_t now = port_clock_us();
    int64_t wake = until_us;
    pollfd fds[3];
    int count = 0;
    const int wake_fd = signal_terminate_requested() ? -1 : signal_wake_fd();
    if (wake_fd >= 0) fds[count++] = {wake_fd, POLLIN, 0};
    if (watch_line) {
        const short in_events = (want_rx && s.rx.free_space() > 0) ? POLLIN : 0;
        const short out_events = output_events(s, now, &wake);
        if (s.io.in_fd == s.io.out_fd) {
            fds[count++] = {s.io.in_fd, short(in_events | out_events), 0};
        } else {
            fds[count++] = {s.io.in_fd, in_events, 0};
            fds[count++] = {s.io.out_fd, out_events, 0};
        }
        if (s.line.modem_lines) wake = std::min(wake, now + MODEM_POLL_US);
    }
    const int timeout = wake <= now ? 0 : ceil_ms(wake - now);
    io_poll(fds, nfds_t(count), timeout);
    if (wake_fd >= 0 && (fds[0].revents & POLLIN)) signal_drain_wake_fd();
    if (!watch_line) return false;
    if (fds[count - 1].revents & POLLOUT) output_room(s.out);
    // A hang-up wakes the poll; the reads and writes that follow see it
    // only on a terminal's input, through poll, so note it here.
    // This poll was the hang-up check too (POLLHUP is always reported).
    s.io.next_hangup_check_us = port_clock_us() + HANGUP_CHECK_US;
    const pollfd& in = fds[wake_fd >= 0 ? 1 : 0];
    if (in.revents & (POLLHUP | POLLERR | POLLNVAL)) line_hang_up(s.io, s.line.in_terminal && !(in.revents & POLLIN));
    if (s.io.in_fd != s.io.out_fd && (fds[count - 1].revents & (POLLHUP | POLLERR | POLLNVAL)) && s.tx.count > 0)
        line_hang_up(s.io, false);
    return (in.events & POLLIN) && !(in.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
}

void sleep_until(int64_t until_us) {
    PortState idle;
    sleep_on_line(idle, until_us, false, false);
}

unsigned port_wait(AsyncPort* port, int32_t hundredths, unsigned events) {
    const int64_t end = wait_end_us(hundredths);
    PortState* s = port->state;
    if (!s || !s->open) {
        // A port that never opened: a plain sleep.
        port->modem_status = 0;
        while (port_clock_us() < end) {
            sleep_until(end);
            console_resume();
        }
        return 0;
    }
    // Carrier lost before the caller could see it, and nothing to wait
    // for: the caller sleeps (delay_tenths), and the hung-up line is not
    // watched, so it cannot wake the sleep over and over.
    const bool lost_before = !carrier_up(port);
    port_pump(port);
    for (;;) {
        const unsigned ready = ready_events(*s, events);
        if (ready) return ready;
        if (!carrier_up(port) && (events != 0 || !lost_before)) return 0;
        if (port_clock_us() >= end) return 0;
        const bool nothing_came = sleep_on_line(*s, end, (events & PORT_WAIT_RX) != 0, carrier_up(port));
        console_resume();  // woken by a continuation: the terminal is put back first
        port_pump(port, true, !nothing_came);
    }
}

int port_await_block(AsyncPort* port, uint8_t* destination, int maximum, int32_t hundredths) {
    const int64_t end = wait_end_us(hundredths);
    for (;;) {
        const int got = port_get_block(port, destination, maximum);
        PortState* s = port->state;
        if (got > 0 || !s || !s->open || maximum <= 0) return got;
        if (!carrier_up(port) || port_clock_us() >= end) return 0;
        sleep_on_line(*s, end, true, true);  // port_get_block's pump refreshes the status
        console_resume();
    }
}
