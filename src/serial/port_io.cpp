// Reading and writing the line's descriptors. Descriptors the port opened
// itself are non-blocking: bytes are read and written without asking
// poll() first, and EAGAIN says there is nothing or no room. Only the
// host's blocking descriptors of "-" are asked first, so that no call can
// block. A telnet line goes through its codec (port_telnet.cpp).
#include "serial/port_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "serial/port_clock.h"
#include "serial/port_state.h"
#include "serial/port_telnet.h"
#include "system/io.h"
#include "system/signals.h"

namespace {

constexpr int64_t HANGUP_CHECK_US = 20000;  // an idle terminal asked for a hang-up at most this often

// Reads into `to` and, once that is full, into `spill` (spill_n bytes;
// none when 0). A telnet line's decoder takes only `to`: the ring fills on
// the next read.
ssize_t read_line(PortState& s, uint8_t* to, int n, uint8_t* spill, int spill_n) {
    if (s.line.origin == LineOrigin::telnet) {
        const ssize_t got = telnet_read(s, to, n);
        if (telnet_gone(s.telnet)) line_hang_up(s.io, false);  // its answers could not be sent
        return got;
    }
    const bool socket = s.line.in_socket;
    if (!socket && spill_n <= 0) return io_read(s.io.in_fd, to, size_t(n));
    iovec parts[2] = {{to, size_t(n)}, {spill, size_t(std::max(spill_n, 0))}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = spill_n > 0 ? 2 : 1;
    for (;;) {
        const ssize_t got = socket ? recvmsg(s.io.in_fd, &m, MSG_DONTWAIT) : readv(s.io.in_fd, parts, 2);
        if (got > 0 && socket) s.io.bytes_in += got;
        // As io_read: a terminating signal is not waited out.
        if (got >= 0 || errno != EINTR || (!socket && signal_terminate_requested())) return got;
    }
}

}  // namespace

void line_note_poll(PortState& s, short revents) {
    if (revents & POLLNVAL) {
        line_hang_up(s.io, true);
    } else if (revents & (POLLHUP | POLLERR)) {
        // A hung-up terminal has dropped its input.
        line_hang_up(s.io, s.line.in_terminal && !(revents & POLLIN));
    }
}

bool line_input_ready(PortState& s) {
    pollfd p{s.io.in_fd, POLLIN, 0};
    if (io_poll(&p, 1, 0) <= 0) return false;
    line_note_poll(s, p.revents);
    if (p.revents & POLLNVAL) return false;
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int line_read_some(PortState& s, uint8_t* to, int n, uint8_t* spill, int spill_n) {
    if (n <= 0 || s.io.input_ended) return 0;
    if (s.line.in_blocking && !line_input_ready(s)) return 0;
    const ssize_t got = read_line(s, to, n, spill, spill_n);
    if (got > 0) return int(got);
    if (got == 0) {
        // End of file on a pipe or socket. On a terminal read() gives 0 for
        // "nothing now" (VMIN 0); a hang-up shows only to poll().
        if (!s.line.in_terminal) {
            line_hang_up(s.io, true);
        } else if (!s.line.in_blocking) {
            const int64_t now = port_clock_us();
            if (now >= s.io.next_hangup_check_us) {
                s.io.next_hangup_check_us = now + HANGUP_CHECK_US;
                line_input_ready(s);
            }
        }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        line_hang_up(s.io, true);  // EIO after a hang-up, ECONNRESET, or worse
    }
    return 0;
}

ssize_t line_write_some(PortState& s, const uint8_t* from, int n) {
    if (s.line.origin == LineOrigin::telnet) return telnet_write(s, from, n);
    if (s.line.out_socket) {
        for (;;) {
            const ssize_t put = send(s.io.out_fd, from, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put >= 0 || errno != EINTR) return put;
        }
    }
    return io_write_some(s.io.out_fd, from, size_t(n));
}
