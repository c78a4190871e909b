// What the line has not carried yet: the transmit ring, and what the kernel
// still holds of what it was given. A serial port and a socket show their
// queue (TIOCOUTQ, SIOCOUTQ), a pipe what sits in it (FIONREAD); a pty
// shows nothing, so its queue is modelled: every byte the kernel took,
// drained at the rate the pacing takes the line to run at.
#include <sys/ioctl.h>

#include <algorithm>

#include "serial/port_state.h"

namespace {

int queue_of(int fd, unsigned long request) {
    int held = 0;
    if (ioctl(fd, request, &held) != 0) return 0;
    return std::max(held, 0);
}

// The pty model drained up to `now`.
void drain_unseen(PortState& s, int64_t now) {
    const double cps = pacing_line_cps(s);
    if (cps > 0 && now > s.unseen_us)
        s.unseen_held = std::max(0.0, s.unseen_held - double(now - s.unseen_us) * cps / 1e6);
    s.unseen_us = now;
}

int kernel_unsent(PortState& s, int64_t now) {
    switch (s.kind) {
    case LineKind::serial:
    case LineKind::socket:
        return queue_of(s.out_fd, TIOCOUTQ);  // SIOCOUTQ on a socket: the same request
    case LineKind::pipe:
        return queue_of(s.out_fd, FIONREAD);
    case LineKind::pty:
        drain_unseen(s, now);
        return int(std::min(s.unseen_held, 1e9));
    case LineKind::other:
        break;
    }
    return 0;
}

}  // namespace

void unsent_wrote(PortState& s, int n, int64_t now) {
    if (s.kind != LineKind::pty || n <= 0) return;
    drain_unseen(s, now);
    s.unseen_held += n;
}

void unsent_flushed(PortState& s, int64_t now) {
    s.unseen_held = 0;
    s.unseen_us = now;
}

int port_unsent(AsyncPort* port) {
    PortState* s = port->state;
    if (!s || !s->open) return 0;
    port_pump(port);
    if (s->hung_up) return s->tx.count;  // what the kernel held is gone with the line
    return s->tx.count + kernel_unsent(*s, port_clock_us());
}
