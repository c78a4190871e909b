// Moving bytes between the rings and the line, and waiting.
//
// Descriptors the port opened itself are non-blocking: bytes are read and
// written without asking poll() first, and EAGAIN says there is nothing or
// no room. Only the host's blocking descriptors of "-" are asked first, so
// that no call can block. How much output the kernel may hold is the
// pacing model's (port_pacing.cpp).
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "serial/port_state.h"
#include "system/console.h"
#include "system/io.h"
#include "system/signals.h"

namespace {

constexpr int64_t MODEM_CHECK_US = 20000;   // DCD read by port calls at most this often
constexpr int64_t MODEM_POLL_US = 100000;   // and this often while asleep
constexpr int64_t PUMP_INTERVAL_US = 1000;  // port calls look at the line at most this often
constexpr int64_t HANGUP_CHECK_US = 20000;  // an idle terminal asked for a hang-up at most this often

// Largest single write. A blocking descriptor gets what cannot block once
// poll() has said POLLOUT; a non-blocking one what the kernel takes.
int write_chunk_limit(const PortState& s) {
    if (!s.out_blocking) return 65536;
    switch (s.kind) {
    case LineKind::pipe:
        return 4096;  // PIPE_BUF: taken whole when POLLOUT
    case LineKind::pty:
        return 512;
    default:
        return 4096;
    }
}

// Reads into `to` and, once that is full, into `spill` (spill_n bytes;
// none when 0). A telnet line's decoder takes only `to`: the ring fills on
// the next read.
ssize_t read_line(PortState& s, uint8_t* to, int n, uint8_t* spill, int spill_n) {
    if (s.on_telnet) return telnet_read(s, to, n);
    if (!s.in_is_socket && spill_n <= 0) return io_read(s.in_fd, to, size_t(n));
    iovec parts[2] = {{to, size_t(n)}, {spill, size_t(std::max(spill_n, 0))}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = spill_n > 0 ? 2 : 1;
    for (;;) {
        const ssize_t got = s.in_is_socket ? recvmsg(s.in_fd, &m, MSG_DONTWAIT) : readv(s.in_fd, parts, 2);
        if (got > 0 && s.in_is_socket) s.line_bytes_in += got;
        // As io_read: a terminating signal is not waited out.
        if (got >= 0 || errno != EINTR || (!s.in_is_socket && signal_terminate_requested())) return got;
    }
}

ssize_t write_line(PortState& s, const uint8_t* from, int n) {
    if (s.on_telnet) return telnet_write(s, from, n);
    if (s.out_is_socket) {
        for (;;) {
            const ssize_t put = send(s.out_fd, from, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put >= 0 || errno != EINTR) return put;
        }
    }
    return io_write_some(s.out_fd, from, size_t(n));
}

// Whether a blocking input can be read without blocking; notes a hang-up.
bool input_ready(PortState& s) {
    pollfd p{s.in_fd, POLLIN, 0};
    if (io_poll(&p, 1, 0) <= 0) return false;
    if (p.revents & POLLNVAL) {
        s.hung_up = s.input_ended = true;
        return false;
    }
    if (p.revents & (POLLHUP | POLLERR)) {
        s.hung_up = true;
        if (s.in_tty && !(p.revents & POLLIN)) s.input_ended = true;  // a hung-up terminal has dropped its input
    }
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// One read of at most n bytes into `to`, and of at most spill_n more into
// `spill`. The kernel keeps what is not asked for: nothing is lost.
int read_some(PortState& s, uint8_t* to, int n, uint8_t* spill = nullptr, int spill_n = 0) {
    if (n <= 0 || s.input_ended) return 0;
    if (s.in_blocking && !input_ready(s)) return 0;
    const ssize_t got = read_line(s, to, n, spill, spill_n);
    if (got > 0) return int(got);
    if (got == 0) {
        // End of file on a pipe or socket. On a terminal read() gives 0 for
        // "nothing now" (VMIN 0); a hang-up shows only to poll().
        if (!s.in_tty) {
            s.hung_up = s.input_ended = true;
        } else if (!s.in_blocking) {
            const int64_t now = port_clock_us();
            if (now >= s.next_hangup_check_us) {
                s.next_hangup_check_us = now + HANGUP_CHECK_US;
                input_ready(s);
            }
        }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        s.hung_up = s.input_ended = true;  // EIO after a hang-up, ECONNRESET, or worse
    }
    return 0;
}

void take_input(PortState& s) {
    int run = 0;
    uint8_t* to = s.rx.free_run(&run);
    const int got = read_some(s, to, run);
    s.rx.commit(got);
    if (got == run && s.rx.free_space() > 0) {
        to = s.rx.free_run(&run);  // the ring wrapped
        s.rx.commit(read_some(s, to, run));
    }
}

void give_output(PortState& s, int room, int64_t now, bool look) {
    if (room <= 0 || s.tx.count == 0) {
        s.kernel_full = false;  // the pacing, not the kernel, holds output back
        return;
    }
    if (s.out_blocking) {
        pollfd p{s.out_fd, POLLOUT, 0};
        if (io_poll(&p, 1, 0) < 0) return;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            s.hung_up = true;
            return;
        }
        if (!(p.revents & POLLOUT)) {
            s.kernel_full = true;
            pacing_wrote(s, 0, true, now);
            return;
        }
    } else if (s.kernel_full && !look && now - s.kernel_full_us < PUMP_INTERVAL_US) {
        // Refused a moment ago and poll() has not said there is room since:
        // asking again would cost a system call for nothing.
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
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                s.kernel_full = true;
                s.kernel_full_us = now;
                pacing_wrote(s, 0, true, now);
            } else {
                s.hung_up = true;  // EIO, EPIPE, ECONNRESET: the line is gone
            }
            return;
        }
        s.tx.consume(int(put));
        room -= int(put);
        if (put > 0) s.wrote = true;
        if (put < run) {
            s.kernel_full = true;
            s.kernel_full_us = now;
            pacing_wrote(s, int(put), true, now);
            return;
        }
        pacing_wrote(s, int(put), false, now);
        // A blocking descriptor gets one write per POLLOUT.
        if (s.out_blocking) return;
    }
}

// Moves what can move now. look_rx false: input is not taken into the ring
// (the line was looked at a moment ago, or the caller reads it itself).
// look false: only newly queued bytes call.
void transfer(PortState& s, int64_t now, bool look_rx, bool look) {
    if (s.hung_up && s.input_ended) return;  // nothing can move any more
    if (look_rx && s.rx.free_space() > 0) take_input(s);
    if (s.on_telnet && !s.hung_up && telnet_waiting(s) > 0 && telnet_push(s) < 0) s.hung_up = true;
    if (s.tx.count > 0 && !s.hung_up) give_output(s, pacing_room(s, now), now, look);
}

// The end of a wait of `hundredths` from now.
int64_t wait_end_us(int32_t hundredths) { return port_clock_us() + int64_t(std::max<int32_t>(hundredths, 0)) * 10000; }

int ceil_ms(int64_t us) { return int(std::min<int64_t>((us + 999) / 1000, 1000000)); }

// One sleep in poll() until `until_us` at the latest: wakes for input when
// want_rx, for room in the kernel when it is full, when the output queue
// has run down to its low-water mark, and for the DCD check. True when poll
// was asked about input and said none waits: a read now would find nothing.
bool sleep_on_line(PortState& s, int64_t until_us, bool want_rx, bool watch_line) {
    const int64_t now = port_clock_us();
    int64_t wake = until_us;
    pollfd fds[3];
    int count = 0;
    const int wake_fd = signal_terminate_requested() ? -1 : signal_wake_fd();
    if (wake_fd >= 0) fds[count++] = {wake_fd, POLLIN, 0};
    if (watch_line) {
        const short in_events = (want_rx && s.rx.free_space() > 0) ? POLLIN : 0;
        short out_events = 0;
        if (s.tx.count > 0) {
            // The kernel full, or output not paced by time: wake when it
            // takes more. Paced: wake when the queue has run low.
            const int64_t due = s.kernel_full ? 0 : pacing_due_us(s, now);
            if (due > 0)
                wake = std::min(wake, due);
            else
                out_events = POLLOUT;
        } else if (s.on_telnet && telnet_waiting(s) > 0) {
            out_events = POLLOUT;  // telnet's own answers wait for room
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
    if (!watch_line) return false;
    if (fds[count - 1].revents & POLLOUT) s.kernel_full = false;
    // A hang-up wakes the poll; the reads and writes that follow see it
    // only on a terminal's input, through poll, so note it here.
    // This poll was the hang-up check too (POLLHUP is always reported).
    s.next_hangup_check_us = port_clock_us() + HANGUP_CHECK_US;
    const pollfd& in = fds[wake_fd >= 0 ? 1 : 0];
    if (in.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        s.hung_up = true;
        if (s.in_tty && !(in.revents & POLLIN)) s.input_ended = true;
    }
    if (s.in_fd != s.out_fd && (fds[count - 1].revents & (POLLHUP | POLLERR | POLLNVAL)) && s.tx.count > 0)
        s.hung_up = true;
    return (in.events & POLLIN) && !(in.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
}

bool carrier_up(const AsyncPort* port) { return (port->modem_status & PORT_CARRIER) != 0; }

unsigned ready_events(const PortState& s, unsigned events) {
    unsigned ready = 0;
    if ((events & PORT_WAIT_RX) && s.rx.count > 0) ready |= PORT_WAIT_RX;
    if ((events & PORT_WAIT_TX) && pacing_ring_room(s) > 0) ready |= PORT_WAIT_TX;
    return ready;
}

}  // namespace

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
    // A scan's connection ending does not end a listening line.
    if (s->hung_up && !s->carrier_lost) tcp_listen_again(*s);
    if (s->hung_up || signal_terminate_requested()) s->carrier_lost = true;
    // A line without modem signals shows CTS, DSR and carrier up.
    uint8_t status = s->modem_lines ? s->modem_bits : uint8_t(0xB0);
    if (s->carrier_lost) status &= uint8_t(~PORT_CARRIER);
    port->modem_status = status;
}

void port_pump(AsyncPort* port, bool force, bool take_rx) {
    PortState* s = port->state;
    if (!s || !s->open) {
        port->modem_status = 0;
        return;
    }
    const int64_t now = port_clock_us();
    const bool look = force || now - s->last_transfer_us >= PUMP_INTERVAL_US;
    if (look || s->tx_dirty) {
        transfer(*s, now, look && take_rx, look);
        if (look) s->last_transfer_us = now;
        s->tx_dirty = false;
    }
    port_refresh_status(port, now, false);
}

int port_read_direct(AsyncPort* port, uint8_t* to, int n) {
    PortState* s = port->state;
    if (!s || !s->open || s->hung_up) return 0;
    // An empty ring takes what comes after the n bytes in the same read: a
    // block's check and the next frame's start then cost no read (and no
    // wait) of their own. Bytes in the ring would be older than these.
    int spill_n = 0;
    uint8_t* spill = s->rx.count == 0 ? s->rx.free_run(&spill_n) : nullptr;
    const int got = read_some(*s, to, n, spill, spill ? spill_n : 0);
    if (got <= n) return got;
    s->rx.commit(got - n);
    return n;
}

unsigned port_wait(AsyncPort* port, int32_t hundredths, unsigned events) {
    const int64_t end = wait_end_us(hundredths);
    PortState* s = port->state;
    if (!s || !s->open) {
        // A port that never opened: a plain sleep.
        port->modem_status = 0;
        PortState idle;
        while (port_clock_us() < end) {
            sleep_on_line(idle, end, false, false);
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

void port_drain_for_close(AsyncPort* port) {
    PortState& s = *port->state;
    port_pump(port, true);
    if (!carrier_up(port)) return;
    // Only a serial port's kernel queue dies with the settings; a pty's, a
    // pipe's or a socket's keeps its bytes for the other end after the close.
    const bool kernel_counts = s.kind == LineKind::serial;
    const int64_t start = port_clock_us();
    const int held = kernel_counts ? pacing_kernel_held(s, start) : 0;
    const double need_s = double(s.tx.count + held) / s.pacing.nominal_cps + 1.0;
    const int64_t end = start + int64_t(need_s * 1e6);
    for (;;) {
        const int64_t now = port_clock_us();
        const int still = kernel_counts ? pacing_kernel_held(s, now) : 0;
        if (s.tx.count == 0 && still == 0) break;
        if (!carrier_up(port) || now >= end) return;
        if (s.tx.count == 0) {
            // Only the kernel holds bytes: wake when they should be out.
            const int64_t due = now + std::max<int64_t>(1000, int64_t(double(still) * 1e6 / pacing_line_cps(s)));
            sleep_on_line(s, std::min(end, std::min(due, now + 100000)), false, true);
        } else {
            sleep_on_line(s, end, false, true);
        }
        port_pump(port, true);
    }
    if (!kernel_counts) {
        // A serial line behind a socket: what it has not carried yet is
        // still on its way, and the connection's end may cut it off.
        const int64_t far_empty = pacing_far_empty_us(s, port_clock_us());
        PortState idle;
        while (carrier_up(port) && far_empty > 0 && port_clock_us() < std::min(far_empty, end))
            sleep_on_line(idle, std::min(far_empty, end), false, false);
        return;
    }
    // TIOCOUTQ leaves out the UART's own FIFO: let its last bytes go out
    // before the rate changes back (at most 64 characters).
    const int64_t char_us = int64_t(1e6 / s.pacing.nominal_cps);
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
