// The pacing model: how much output the kernel may hold, by the kind of
// line. Where the kernel shows its queue (a serial port, a socket) it is
// kept within about 50 ms of line time (port_pacing_queue.cpp); a pty
// shows nothing, and its lead is bounded by the port rate where that is a
// real line's, or else by the drain rate found from back-pressure
// (port_pacing_pty.cpp). A socket with a serial line at its far end is held
// to that line's time as well (port_pacing_far.cpp). A pipe is not paced:
// it is no line, only the way to a host program whose own queues are out
// of sight, and its 64 KB bound the lead.
#include <algorithm>
#include <climits>

#include "serial/port_pacing_models.h"

namespace {

bool visible(const PortState& s) { return s.kind == LineKind::serial || s.kind == LineKind::socket; }

}  // namespace

double pacing_line_cps(const PortState& s) {
    const Pacing& p = s.pacing;
    if (s.kind == LineKind::pty) return p.rate_cps > 0 ? p.rate_cps : p.nominal_cps;
    return std::max(p.nominal_cps, p.drain_cps);
}

void pacing_start(PortState& s, int32_t bits_per_second, int64_t now) {
    s.pacing = Pacing{};
    s.pacing.kind = s.kind;
    s.pacing.nominal_cps = double(bits_per_second) / 10.0;  // start, 8 data, stop
    s.pacing.sample_us = s.pacing.model_us = now;
    if (visible(s))
        pacing_queue_start(s);
    else if (s.kind == LineKind::pty)
        pacing_pty_start(s);
    pacing_far_start(s, now);
}

int pacing_room(PortState& s, int64_t now) {
    if (visible(s)) return std::min(pacing_queue_room(s, now), pacing_far_room(s, now));
    if (s.kind == LineKind::pty) return pacing_pty_room(s, now);
    return INT_MAX;  // only the kernel bounds it
}

void pacing_wrote(PortState& s, int n, bool refused, int64_t now) {
    unsent_wrote(s, n, now);
    pacing_far_wrote(s, n, now);
    if (visible(s))
        pacing_queue_wrote(s, n);
    else if (s.kind == LineKind::pty)
        pacing_pty_wrote(s, n, refused, now);
}

int64_t pacing_due_us(PortState& s, int64_t now) {
    if (visible(s)) return std::max(pacing_queue_due_us(s, now), pacing_far_due_us(s, now));
    if (s.kind == LineKind::pty) return pacing_pty_due_us(s, now);
    return 0;
}

void pacing_flushed(PortState& s, int64_t now) {
    unsent_flushed(s, now);
    if (visible(s))
        pacing_queue_look(s, now);
    else
        pacing_pty_flushed(s, now);
}

int pacing_ring_limit(const PortState& s) {
    const int own = std::min(s.tx_size, s.tx.capacity());
    if (s.kind != LineKind::socket || s.pacing.far_cps > 0) return own;
    // The queue's allowance is within a quarter of the lead limit, if any.
    return std::max(own, std::min(pacing_queue_allowance(s), s.tx.capacity()));
}

int pacing_ring_room(const PortState& s) { return std::max(0, pacing_ring_limit(s) - s.tx.count); }

bool pacing_gathers(const PortState& s) {
    const int limit = pacing_ring_limit(s);
    return limit > s.tx_size && s.tx.count < limit / 4;
}

int pacing_kernel_held(PortState& s, int64_t now) { return visible(s) ? pacing_queue_look(s, now) : 0; }
