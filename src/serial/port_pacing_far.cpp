// Pacing for a serial line at the far end of a socket (a device server's
// port, an emulator's UART, pcord at the other end of such a line): the
// socket drains into the server's buffers at once, so what the kernel shows
// says nothing of the line. Every byte written is taken as queued until the
// far line can have carried it at its rate, wherever it waits (the socket,
// the server, the far UART), and that queue is kept within about 1 s of line
// time. Refilled when down to half, so that a paced sender wakes about
// twice a second; what fits whole goes at once.
#include <algorithm>
#include <climits>

#include "serial/port_state.h"

namespace {

constexpr double LEAD_SECONDS = 1.0;
constexpr double MIN_LEAD = 64;

void decay(Pacing& p, int64_t now) {
    p.far_held = std::max(0.0, p.far_held - double(now - p.far_us) * p.far_cps / 1e6);
    p.far_us = now;
}

double lead(const Pacing& p) { return std::max(MIN_LEAD, LEAD_SECONDS * p.far_cps); }

}  // namespace

void pacing_far_start(PortState& s, int64_t now) {
    s.pacing.far_cps = double(s.far_line_bps) / 10.0;  // start, 8 data, stop
    s.pacing.far_held = 0;
    s.pacing.far_us = now;
}

int pacing_far_room(PortState& s, int64_t now) {
    Pacing& p = s.pacing;
    if (p.far_cps <= 0) return INT_MAX;
    decay(p, now);
    const double room = lead(p) - p.far_held;
    if (room <= 0) return 0;
    if (double(s.tx.count) <= room || p.far_held <= lead(p) / 2) return int(room);
    return 0;
}

void pacing_far_wrote(PortState& s, int n, int64_t now) {
    Pacing& p = s.pacing;
    if (p.far_cps <= 0) return;
    decay(p, now);
    p.far_held += n;
}

int64_t pacing_far_due_us(PortState& s, int64_t now) {
    Pacing& p = s.pacing;
    if (p.far_cps <= 0) return 0;
    decay(p, now);
    const double excess = p.far_held - lead(p) / 2;
    return now + std::max<int64_t>(1000, int64_t(excess * 1e6 / p.far_cps));
}

void pacing_far_purged(PortState& s, int64_t now) {
    s.pacing.far_held = 0;
    s.pacing.far_us = now;
}

int64_t pacing_far_empty_us(PortState& s, int64_t now) {
    Pacing& p = s.pacing;
    if (p.far_cps <= 0) return 0;
    decay(p, now);
    return p.far_held <= 0 ? 0 : now + int64_t(p.far_held * 1e6 / p.far_cps);
}
