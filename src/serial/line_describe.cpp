// What the line is, decided once at the open.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "serial/line.h"
#include "serial/line_settings.h"
#include "serial/port.h"

namespace {

// The fastest classic serial rate.
constexpr int32_t REAL_LINE_UP_TO_BPS = 115200;

bool blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_NONBLOCK);
}

// SIOCOUTQ on a socket, TIOCOUTQ on a terminal: one request on Linux. On
// TCP it counts what was sent and not yet acknowledged as well, and a peer
// that delays its acknowledgements (40 ms on a loopback) would look like a
// line that has stopped: there the queue is what has not been sent yet
// (SIOCOUTQNSD), which a Unix socket does not answer.
unsigned long queue_request(LineKind kind, int fd) {
    static_assert(SIOCOUTQ == TIOCOUTQ);
    int unsent = 0;
    if (kind == LineKind::socket && ioctl(fd, SIOCOUTQNSD, &unsent) == 0) return SIOCOUTQNSD;
    return TIOCOUTQ;
}

// Largest single write. A blocking descriptor gets what cannot block once
// poll() has said POLLOUT; a non-blocking one what the kernel takes.
int write_chunk(const LineDescription& d) {
    if (!d.out_blocking) return 65536;
    switch (d.kind) {
    case LineKind::pipe:
        return 4096;  // PIPE_BUF: taken whole when POLLOUT
    case LineKind::pty:
        return 512;
    default:
        return 4096;
    }
}

}  // namespace

bool line_rate_is_a_real_lines(int32_t bits_per_second) { return bits_per_second <= REAL_LINE_UP_TO_BPS; }

int32_t line_far_bps(bool com_port, uint32_t rate_answered, int32_t bits_per_second) {
    if (com_port) return rate_answered != 0 ? int32_t(rate_answered) : bits_per_second;
    return line_rate_is_a_real_lines(bits_per_second) ? bits_per_second : 0;
}

LineDescription line_describe(LineOrigin origin, int in_fd, int out_fd, int32_t bits_per_second, unsigned options,
                              int32_t far_line_bps) {
    LineDescription d;
    d.origin = origin;
    d.bits_per_second = bits_per_second;
    d.local = (options & PORT_LOCAL) != 0;
    d.kind = line_kind(out_fd);
    d.in_socket = line_kind(in_fd) == LineKind::socket;
    d.out_socket = d.kind == LineKind::socket;
    // Only the host's descriptors may block; a socket is read and written
    // with MSG_DONTWAIT, anything else of the host's that blocks is asked
    // with poll() first.
    if (origin == LineOrigin::stdio) {
        d.in_blocking = blocking(in_fd) && !d.in_socket;
        d.out_blocking = blocking(out_fd) && !d.out_socket;
    }
    d.in_terminal = isatty(in_fd) != 0;
    d.out_terminal = isatty(out_fd) != 0;
    d.modem_lines = d.kind == LineKind::serial && !d.local && d.in_terminal;
    d.dtr = d.kind == LineKind::serial && origin == LineOrigin::device;
    d.stream_rings = d.kind == LineKind::pipe || d.kind == LineKind::socket;
    d.far_line_bps = d.out_socket ? far_line_bps : 0;
    d.fast_socket = d.out_socket && d.far_line_bps == 0;
    d.kernel_queue_dies = d.kind == LineKind::serial;
    switch (d.kind) {
    case LineKind::serial:
        d.pacing = PacingModel::queue;
        d.queue_drain = QueueDrain::average;
        break;
    case LineKind::socket:
        d.pacing = PacingModel::queue;
        d.queue_drain = QueueDrain::bursts;
        break;
    case LineKind::pty:
        d.pacing = PacingModel::pty;
        break;
    case LineKind::pipe:
    case LineKind::other:
        d.pacing = PacingModel::none;
        break;
    }
    if (d.pacing == PacingModel::queue) d.queue_request = queue_request(d.kind, out_fd);
    d.tcp_window = d.queue_request == SIOCOUTQNSD;
    d.write_chunk = write_chunk(d);
    return d;
}
