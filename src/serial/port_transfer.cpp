// Moving bytes between the rings and the line, pacing the output, waiting.
//
// Output pacing: the kernel's output queue counts as the line, so bytes are
// handed over only while it holds less than `allowance` bytes, about 50 ms
// of line time (at least 16). What the kernel holds is read where the
// kernel shows it (TIOCOUTQ on a serial port, FIONREAD on a pipe); where it
// does not (a pty reports 0 whatever it holds), it is modelled as a line
// draining at the nominal rate. Where the measured queue drains faster than
// the nominal rate, the allowance grows with the measured rate.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "serial/port_state.h"
#include "system/io.h"
#include "system/signals.h"

namespace {

constexpr double ALLOWANCE_SECONDS = 0.05;
constexpr int MIN_ALLOWANCE = 16;
constexpr int MAX_ALLOWANCE = 32768;
constexpr int64_t MODEM_CHECK_US = 20000;   // DCD read by port calls at most this often
constexpr int64_t MODEM_POLL_US = 100000;   // and this often while asleep
constexpr int64_t DRAIN_WINDOW_US = 100000; // drain rate measured over this much busy time
constexpr int64_t MIN_SAMPLE_US = 2000;
constexpr int64_t PUMP_INTERVAL_US = 1000;  // port calls look at the line at most this often

bool measured_queue(const PortState& s) { return s.kind == LineKind::serial || s.kind == LineKind::pipe; }

double line_cps(const PortState& s) { return std::max(s.nominal_cps, s.drain_cps); }

void decay_model(PortState& s, int64_t now) {
    const double drained = double(now - s.model_time_us) * s.nominal_cps / 1e6;
    s.model_held = std::max(0.0, s.model_held - drained);
    s.model_time_us = now;
}

void sample_drain(PortState& s, int held, int64_t now) {
    if (!s.have_sample) {
        s.have_sample = true;
        s.sample_time_us = now;
        s.sample_held = held;
        s.written_since_sample = 0;
        return;
    }
    const int64_t dt = now - s.sample_time_us;
    if (dt < MIN_SAMPLE_US) return;
    if (s.sample_held > 0 || s.written_since_sample > 0) {
        // The line had bytes to send during the interval.
        const double drained = double(s.sample_held) + double(s.written_since_sample) - double(held);
        s.window_bytes += std::max(0.0, drained);
        s.window_us += double(dt);
        if (s.window_us >= double(DRAIN_WINDOW_US)) {
            s.drain_cps = s.window_bytes * 1e6 / s.window_us;
            s.window_bytes = s.window_us = 0;
        }
    }
    s.sample_time_us = now;
    s.sample_held = held;
    s.written_since_sample = 0;
}

void note_written(PortState& s, int n) {
    if (measured_queue(s))
        s.written_since_sample += n;
    else
        s.model_held += n;
    s.last_held += n;
}

// Largest single write that cannot block a blocking descriptor once poll()
// has said POLLOUT (and that keeps a non-blocking one's writes modest).
int write_chunk_limit(const PortState& s) {
    switch (s.kind) {
    case LineKind::pipe: return 4096;  // PIPE_BUF: taken whole when POLLOUT
    case LineKind::pty: return s.out_blocking ? 512 : 16384;
    default: return 16384;
    }
}

ssize_t read_line(PortState& s, uint8_t* to, int n) {
    if (s.in_is_socket) {
        for (;;) {
            const ssize_t got = recv(s.in_fd, to, size_t(n), MSG_DONTWAIT);
            if (got >= 0 || errno != EINTR) return got;
        }
    }
    return io_read(s.in_fd, to, size_t(n));
}

ssize_t write_line(PortState& s, const uint8_t* from, int n) {
    if (s.out_is_socket) {
        for (;;) {
            const ssize_t put = send(s.out_fd, from, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put >= 0 || errno != EINTR) return put;
        }
    }
    return io_write_some(s.out_fd, from, size_t(n));
}

bool is_tty_input(const PortState& s) { return s.in_tty; }

void take_input(PortState& s, short revents) {
    if (revents & POLLNVAL) {
        s.hung_up = true;
        return;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    // The kernel keeps what does not fit in the ring: nothing is lost.
    for (int round = 0; round < 2 && s.rx.free_space() > 0; ++round) {
        int run = 0;
        uint8_t* to = s.rx.free_run(&run);
        const ssize_t got = read_line(s, to, run);
        if (got > 0) {
            s.rx.commit(int(got));
            if (got < run) break;
            continue;
        }
        if (got == 0) {
            // End of file on a pipe or socket; on a terminal read() gives 0
            // for "nothing now" (VMIN 0), and a hang-up shows as POLLHUP.
            if (!is_tty_input(s)) s.hung_up = s.input_ended = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            s.hung_up = s.input_ended = true;  // EIO after a hang-up, or worse
        }
        break;
    }
    if (revents & (POLLHUP | POLLERR)) {
        s.hung_up = true;
        // A hung-up terminal has dropped its input; a pipe is read to its end.
        if (is_tty_input(s)) s.input_ended = true;
    }
}

void give_output(PortState& s, int room, short revents) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        s.hung_up = true;
        return;
    }
    if (room <= 0 || s.tx.count == 0) {
        s.kernel_full = false;  // the allowance, not the kernel, holds output back
        return;
    }
    if (!(revents & POLLOUT)) {
        s.kernel_full = true;
        return;
    }
    s.kernel_full = false;
    room = std::min(room, write_chunk_limit(s));
    while (room > 0 && s.tx.count > 0) {
        int run = 0;
        const uint8_t* from = s.tx.oldest_run(&run);
        run = std::min(run, room);
        const ssize_t put = write_line(s, from, run);
        if (put < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                s.kernel_full = true;
            else
                s.hung_up = true;  // EIO, EPIPE: the line is gone
            return;
        }
        s.tx.consume(int(put));
        note_written(s, int(put));
        room -= int(put);
        if (put < run) {
            s.kernel_full = true;
            return;
        }
        // A blocking descriptor gets one write per POLLOUT.
        if (s.out_blocking) return;
    }
}

// Room the kernel has under the allowance now (0 when none). Output goes
// in batches: a backlog waits until the kernel is down to a quarter of its
// allowance, so that a caller topping up the ring does not trickle bytes
// to the kernel call by call; bytes that fit whole go at once.
int output_room(PortState& s, int64_t now) {
    const int held = port_kernel_held(s, now);
    const int allowance = port_allowance(s);
    const int room = std::max(0, allowance - held);
    if (s.tx.count <= room || held <= allowance / 4) return room;
    return 0;
}

// Moves what can move now. The poll is only asked about the directions
// that could move, so an idle port costs one system call.
// look_rx false: only newly queued bytes call, and the line was looked at
// a moment ago.
void transfer(PortState& s, int64_t now, bool look_rx) {
    if (s.hung_up && s.input_ended) return;  // nothing can move any more
    const int room = (s.tx.count > 0 && !s.hung_up) ? output_room(s, now) : 0;
    if (!look_rx && room == 0) return;
    const short in_events = s.rx.free_space() > 0 ? POLLIN : 0;
    const short out_events = room > 0 ? POLLOUT : 0;
    pollfd fds[2];
    int count = 1;
    if (s.in_fd == s.out_fd) {
        fds[0] = {s.in_fd, short(in_events | out_events), 0};
    } else {
        fds[0] = {s.in_fd, in_events, 0};
        fds[1] = {s.out_fd, out_events, 0};
        count = 2;
    }
    if (io_poll(fds, nfds_t(count), 0) < 0) return;
    const short in_revents = fds[0].revents;
    const short out_revents = count == 2 ? fds[1].revents : fds[0].revents;
    take_input(s, short(in_revents & ~(count == 1 ? POLLOUT : 0)));
    if (!s.hung_up) give_output(s, room, short(out_revents & ~(count == 1 ? POLLIN : 0)));
}

int ceil_ms(int64_t us) { return int(std::min<int64_t>((us + 999) / 1000, 1000000)); }

// One sleep in poll() until `until_us` at the latest: wakes for input when
// want_rx, for room in the kernel when it is full, at the moment the kernel
// has drained three quarters of its allowance, and for the DCD check.
void sleep_on_line(PortState& s, int64_t until_us, bool want_rx, bool watch_line) {
    const int64_t now = port_clock_us();
    int64_t wake = until_us;
    pollfd fds[3];
    int count = 0;
    const int wake_fd = signal_terminate_requested() ? -1 : signal_wake_fd();
    if (wake_fd >= 0) fds[count++] = {wake_fd, POLLIN, 0};
    if (watch_line) {
        short in_events = (want_rx && s.rx.free_space() > 0) ? POLLIN : 0;
        short out_events = 0;
        if (s.tx.count > 0) {
            if (s.kernel_full) {
                out_events = POLLOUT;
            } else {
                const int allowance = port_allowance(s);
                const double excess = double(s.last_held) - allowance / 4.0;
                const int64_t due = now + std::max<int64_t>(1000, int64_t(excess * 1e6 / line_cps(s)));
                wake = std::min(wake, due);
            }
        }
        if (s.in_fd == s.out_fd) {
            fds[count++] = {s.in_fd, short(in_events | out_events), 0};
        } else {
            fds[count++] = {s.in_fd, in_events, 0};
            fds[count++] = {s.out_fd, out_events, 0};
        }
        if (s.modem_lines) wake = std::min(wake, now + MODEM_POLL_US);
    }
    const int timeout = wake <= now ? 0 : ceil_ms(wake - now);
    io_poll(fds, nfds_t(count), timeout);
    if (wake_fd >= 0 && (fds[0].revents & POLLIN)) signal_drain_wake_fd();
}

bool carrier_up(const AsyncPort* port) { return (port->modem_status & PORT_CARRIER) != 0; }

unsigned ready_events(const PortState& s, unsigned events) {
    unsigned ready = 0;
    if ((events & PORT_WAIT_RX) && s.rx.count > 0) ready |= PORT_WAIT_RX;
    if ((events & PORT_WAIT_TX) && s.tx.free_space() > 0) ready |= PORT_WAIT_TX;
    return ready;
}

}  // namespace

int port_allowance(const PortState& s) {
    const double bytes = ALLOWANCE_SECONDS * line_cps(s);
    return int(std::clamp(bytes, double(MIN_ALLOWANCE), double(MAX_ALLOWANCE)));
}

int port_kernel_held(PortState& s, int64_t now) {
    int held = 0;
    if (s.kind == LineKind::serial) {
        if (ioctl(s.out_fd, TIOCOUTQ, &held) != 0) held = 0;
        sample_drain(s, held, now);
    } else if (s.kind == LineKind::pipe) {
        if (ioctl(s.out_fd, FIONREAD, &held) != 0) held = 0;
        sample_drain(s, held, now);
    } else {
        decay_model(s, now);
        held = int(std::ceil(s.model_held));
    }
    s.last_held = held;
    return held;
}

void port_refresh_status(AsyncPort* port, int64_t now, bool force) {
    PortState* s = port->state;
    if (!s || !s->open) {
        port->modem_status = 0;
        return;
    }
    if (s->modem_lines && !s->carrier_lost && (force || now >= s->next_modem_check_us)) {
        int lines = 0;
        if (ioctl(s->in_fd, TIOCMGET, &lines) == 0) {
            s->modem_bits = uint8_t(((lines & TIOCM_CTS) ? 0x10 : 0) | ((lines & TIOCM_DSR) ? 0x20 : 0) |
                                    ((lines & TIOCM_RNG) ? 0x40 : 0) | ((lines & TIOCM_CAR) ? 0x80 : 0));
            if (!(lines & TIOCM_CAR)) s->carrier_lost = true;
        } else {
            s->hung_up = true;  // the device went away
        }
        s->next_modem_check_us = now + MODEM_CHECK_US;
    }
    if (s->hung_up || signal_terminate_requested()) s->carrier_lost = true;
    // A line without modem signals shows CTS, DSR and carrier up.
    uint8_t status = s->modem_lines ? s->modem_bits : uint8_t(0xB0);
    if (s->carrier_lost) status &= uint8_t(~PORT_CARRIER);
    port->modem_status = status;
}

void port_pump(AsyncPort* port, bool force) {
    PortState* s = port->state;
    if (!s || !s->open) {
        port->modem_status = 0;
        return;
    }
    const int64_t now = port_clock_us();
    const bool look_rx = force || now - s->last_transfer_us >= PUMP_INTERVAL_US;
    if (look_rx || s->tx_dirty) {
        transfer(*s, now, look_rx);
        if (look_rx) s->last_transfer_us = now;
        s->tx_dirty = false;
    }
    port_refresh_status(port, now, false);
}

unsigned port_wait(AsyncPort* port, int32_t hundredths, unsigned events) {
    const int64_t end = port_clock_us() + int64_t(std::max<int32_t>(hundredths, 0)) * 10000;
    PortState* s = port->state;
    if (!s || !s->open) {
        // A port that never opened: a plain sleep.
        port->modem_status = 0;
        PortState idle;
        while (port_clock_us() < end) sleep_on_line(idle, end, false, false);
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
        sleep_on_line(*s, end, (events & PORT_WAIT_RX) != 0, carrier_up(port));
        port_pump(port, true);
    }
}

void port_drain_for_close(AsyncPort* port) {
    PortState& s = *port->state;
    port_pump(port, true);
    if (!carrier_up(port)) return;
    // Only a serial port's kernel queue dies with the settings; a pty's or a
    // pipe's keeps its bytes for the other end after the close.
    const bool kernel_counts = s.kind == LineKind::serial;
    const int64_t start = port_clock_us();
    const int held = kernel_counts ? port_kernel_held(s, start) : 0;
    const double need_s = double(s.tx.count + held) / s.nominal_cps + 1.0;
    const int64_t end = start + int64_t(need_s * 1e6);
    for (;;) {
        const int64_t now = port_clock_us();
        const int still = kernel_counts ? port_kernel_held(s, now) : 0;
        if (s.tx.count == 0 && still == 0) break;
        if (!carrier_up(port) || now >= end) return;
        if (s.tx.count == 0) {
            // Only the kernel holds bytes: wake when they should be out.
            const int64_t due = now + std::max<int64_t>(1000, int64_t(double(still) * 1e6 / line_cps(s)));
            sleep_on_line(s, std::min(end, std::min(due, now + 100000)), false, true);
        } else {
            sleep_on_line(s, end, false, true);
        }
        port_pump(port, true);
    }
    if (!kernel_counts) return;
    // TIOCOUTQ leaves out the UART's own FIFO: let its last bytes go out
    // before the rate changes back (at most 64 characters).
    const int64_t char_us = int64_t(1e6 / s.nominal_cps);
    const int64_t fifo_end = std::min(end, port_clock_us() + 64 * char_us);
    while (port_clock_us() < fifo_end) {
        unsigned lsr = 0;
        if (ioctl(s.out_fd, TIOCSERGETLSR, &lsr) != 0) {
            PortState idle;
            sleep_on_line(idle, std::min(fifo_end, port_clock_us() + 16 * char_us), false, false);
            break;
        }
        if (lsr & TIOCSER_TEMT) break;
        PortState idle;
        sleep_on_line(idle, std::min(fifo_end, port_clock_us() + 2 * char_us + 1000), false, false);
    }
}
