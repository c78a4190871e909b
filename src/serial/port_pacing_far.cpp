// Pacing for a serial line at the far end of a socket: the socket drains
// into the server's buffers at once, so what the kernel shows says nothing
// of the line. Every byte written is taken as queued until the far line can
// have carried it at its rate, wherever it waits (the socket, the server,
// the far UART), and that queue is kept within about 1 s of line time.
// Refilled when down to half, so that a paced sender wakes about twice a
// second; what fits whole goes at once.
#include "serial/port_pacing_far.h"

#include <algorithm>
#include <climits>

namespace {

constexpr double LEAD_SECONDS = 1.0;
constexpr double MIN_LEAD = 64;

void drain(FarModel& f, int64_t now) {
    f.held = std::max(0.0, f.held - double(now - f.held_us) * f.cps / 1e6);
    f.held_us = now;
}

double lead(const FarModel& f) { return std::max(MIN_LEAD, LEAD_SECONDS * f.cps); }

}  // namespace

void far_start(FarModel& f, int32_t far_line_bps, int64_t now) {
    f.cps = double(far_line_bps) / 10.0;  // start, 8 data, stop
    f.held = 0;
    f.held_us = now;
}

int far_room(FarModel& f, int waiting, int64_t now) {
    if (f.cps <= 0) return INT_MAX;
    drain(f, now);
    const double room = lead(f) - f.held;
    if (room <= 0) return 0;
    if (double(waiting) <= room || f.held <= lead(f) / 2) return int(room);
    return 0;
}

void far_wrote(FarModel& f, int n, int64_t now) {
    if (f.cps <= 0) return;
    drain(f, now);
    f.held += n;
}

int64_t far_due_us(FarModel& f, int64_t now) {
    if (f.cps <= 0) return 0;
    drain(f, now);
    const double excess = f.held - lead(f) / 2;
    return now + std::max<int64_t>(1000, int64_t(excess * 1e6 / f.cps));
}

void far_purged(FarModel& f, int64_t now) {
    f.held = 0;
    f.held_us = now;
}

int far_unsent(FarModel& f, int64_t now) {
    if (f.cps <= 0) return 0;
    drain(f, now);
    return int(std::min(f.held, 1e9));
}

int64_t far_empty_us(FarModel& f, int64_t now) {
    if (f.cps <= 0) return 0;
    drain(f, now);
    return f.held <= 0 ? 0 : now + int64_t(f.held * 1e6 / f.cps);
}
