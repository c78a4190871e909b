// Pacing a queue the kernel shows (TIOCOUTQ on a serial port, SIOCOUTQNSD
// or SIOCOUTQ on a socket): it is kept within about 50 ms of line time, at
// the faster of the nominal rate and the measured drain rate. The queue is
// read only when what was seen plus what was written since could pass the
// allowance, so a fast line costs one ioctl per allowance, not per write.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "serial/port_pacing_models.h"

namespace {

constexpr double ALLOWANCE_SECONDS = 0.05;
constexpr int MIN_ALLOWANCE = 16;
constexpr int MAX_ALLOWANCE = 1 << 20;
constexpr int64_t MIN_SAMPLE_US = 1000;
constexpr int64_t FLOOR_SAMPLE_US = 10000;     // an interval in which the old bytes ran out, at least
constexpr int64_t RAMP_LOOK_US = 1000;         // next look while untimed or after the queue was found empty
constexpr int64_t BUSY_WINDOW_US = 100000;     // drain measured over this much busy time
constexpr int64_t AVERAGE_WINDOW_US = 250000;  // a serial port's drain: averaged over this much pressed time

int read_held(const PortState& s) {
    int held = 0;
    if (ioctl(s.out_fd, s.pacing.queue_request, &held) != 0) held = 0;
    return std::max(held, 0);
}

// SIOCOUTQ on a socket, TIOCOUTQ on a terminal: one request on Linux. On
// TCP it counts what was sent and not yet acknowledged as well, and a peer
// that delays its acknowledgements (40 ms on a loopback) would look like a
// line that has stopped: there the queue is what has not been sent yet
// (SIOCOUTQNSD), which a Unix socket does not answer.
unsigned long queue_request(const PortState& s) {
    static_assert(SIOCOUTQ == TIOCOUTQ);
    int unsent = 0;
    if (s.kind == LineKind::socket && ioctl(s.out_fd, SIOCOUTQNSD, &unsent) == 0) return SIOCOUTQNSD;
    return TIOCOUTQ;
}

// A serial port: its UART can drain no faster than its rate, but the far
// end of an emulated one (QEMU's, on a host pty) takes bytes in bursts of a
// kilobyte or so, which empty the driver's queue at once: timed by them the
// line looks many times as fast, and the queue grew to the driver's 4 KB.
// The drain rate is what the line took over a quarter of a second in which
// output waited all along, the queue's empty moments included.
int look_averaged(PortState& s, int held, int64_t dt, int64_t now) {
    Pacing& p = s.pacing;
    const double drained = double(p.sample_held) + double(p.sample_written) - double(held);
    if (p.sample_pressed) {
        p.busy_bytes += std::max(drained, 0.0);
        p.busy_us += double(dt);
        if (p.busy_us >= double(AVERAGE_WINDOW_US)) {
            p.drain_cps = p.busy_bytes * 1e6 / p.busy_us;
            p.busy_bytes = p.busy_us = 0;
        }
    }
    p.ramping = held == 0;
    p.sample_held = held;
    p.sample_us = now;
    p.sample_written = 0;
    p.sample_pressed = held > 0 || s.tx.count > 0;
    return held;
}

}  // namespace

int pacing_queue_allowance(const PortState& s) {
    const double bytes = ALLOWANCE_SECONDS * pacing_line_cps(s);
    const double most =
        s.lead_limit > 0 ? std::min(MAX_ALLOWANCE, std::max(MIN_ALLOWANCE, s.lead_limit / 4)) : MAX_ALLOWANCE;
    return int(std::clamp(bytes, double(MIN_ALLOWANCE), most));
}

// A fresh look at a visible queue, and what it says about the drain rate.
int pacing_queue_look(PortState& s, int64_t now) {
    Pacing& p = s.pacing;
    const int held = read_held(s);
    p.held_seen = held;
    p.written_since_seen = 0;
    const int64_t dt = now - p.sample_us;
    if (dt < MIN_SAMPLE_US) return held;  // too short to time; the sample runs on
    if (p.averaged) return look_averaged(s, held, dt, now);
    // Only intervals in which the older bytes never ran out count: the line
    // was busy throughout, so bytes over time is its rate. (A socket whose
    // peer takes a burst into its own buffers shows an empty queue, and so
    // no rate.) An interval in which nothing drained counts as well: a line
    // that drains in bursts (a UART whose far end reads 1 KB at a time)
    // would otherwise be timed by its bursts alone, many times its rate.
    const double drained = double(p.sample_held) + double(p.sample_written) - double(held);
    if (drained >= 0 && p.sample_held > 0 && held >= p.sample_written) {
        p.busy_bytes += drained;
        p.busy_us += double(dt);
        if (p.busy_us >= double(BUSY_WINDOW_US)) {
            p.drain_cps = p.busy_bytes * 1e6 / p.busy_us;
            p.busy_bytes = p.busy_us = 0;
        }
    } else if (dt < FLOOR_SAMPLE_US && held > 0) {
        return held;  // the floor sample runs on
    } else if (drained > 0) {
        // The queue ran out: the line takes at least this much. A floor
        // lifts the rate at most twofold at a time, so that a burst taken
        // into a peer's buffers does not pass for a fast line at once,
        // while a line that keeps running dry is looked at again within a
        // millisecond and so is fed at its pace within a few.
        const double floor = drained * 1e6 / double(dt);
        const double limit = 2 * std::max(p.drain_cps, p.nominal_cps);
        p.drain_cps = std::max(p.drain_cps, std::min(floor, limit));
    }
    p.ramping = held == 0;
    p.sample_held = held;
    p.sample_us = now;
    p.sample_written = 0;
    return held;
}

void pacing_queue_start(PortState& s) {
    s.pacing.queue_request = queue_request(s);
    s.pacing.held_seen = s.pacing.sample_held = read_held(s);
    s.pacing.averaged = s.kind == LineKind::serial;
    // Until a first look has timed the line, its rate is only the one
    // claimed: the next look comes soon.
    s.pacing.ramping = true;
}

int pacing_queue_room(PortState& s, int64_t now) {
    const Pacing& p = s.pacing;
    const int limit = pacing_queue_allowance(s);
    const int64_t bound = int64_t(p.held_seen) + p.written_since_seen;
    if (bound + s.tx.count <= limit) return int(limit - bound);  // fits whatever was drained
    const int held = pacing_queue_look(s, now);
    const int allowed = pacing_queue_allowance(s);  // the look may have timed the line afresh
    const int room = std::max(0, allowed - held);
    // A backlog waits until the queue is down to a quarter, so that it
    // goes in batches rather than call by call; what fits whole goes.
    if (s.tx.count <= room || held <= allowed / 4) return room;
    return 0;
}

void pacing_queue_wrote(PortState& s, int n) {
    s.pacing.written_since_seen += n;
    s.pacing.sample_written += n;
}

int64_t pacing_queue_due_us(PortState& s, int64_t now) {
    const Pacing& p = s.pacing;
    const double excess = double(p.held_seen) + double(p.written_since_seen) - pacing_queue_allowance(s) / 4.0;
    const int64_t wait = std::max<int64_t>(1000, int64_t(excess * 1e6 / pacing_line_cps(s)));
    return now + (p.ramping ? std::min(wait, RAMP_LOOK_US) : wait);
}
