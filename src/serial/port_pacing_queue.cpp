// Pacing a queue the kernel shows (TIOCOUTQ on a serial port, SIOCOUTQNSD
// or SIOCOUTQ on a socket): it is kept within about 50 ms of line time, at
// the faster of the nominal rate and the measured drain rate. The queue is
// read only when what was seen plus what was written since could pass the
// allowance, so a fast line costs one ioctl per allowance, not per write.
#include "serial/port_pacing_queue.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace {

constexpr double ALLOWANCE_SECONDS = 0.05;
constexpr int MIN_ALLOWANCE = 16;
constexpr int MAX_ALLOWANCE = 1 << 20;
constexpr int64_t MIN_SAMPLE_US = 1000;
constexpr int64_t FLOOR_SAMPLE_US = 10000;     // an interval in which the old bytes ran out, at least
constexpr int64_t RAMP_LOOK_US = 1000;         // next look while untimed or after the queue ran dry
constexpr int64_t BUSY_WINDOW_US = 100000;     // a socket's drain: measured over this much busy time
constexpr int64_t AVERAGE_WINDOW_US = 250000;  // a serial port's: averaged over this much pressed time

int read_held(const QueueModel& q) {
    int held = 0;
    if (ioctl(q.fd, q.request, &held) != 0) held = 0;
    return std::max(held, 0);
}

void new_sample(QueueModel& q, int held, int waiting, int64_t now) {
    q.timing = held == 0 ? QueueTiming::ran_dry : QueueTiming::timed;
    q.sample_held = held;
    q.sample_us = now;
    q.sample_written = 0;
    q.sample_pressed = held > 0 || waiting > 0;
}

// A socket: only intervals in which the older bytes never ran out count:
// the line was busy throughout, so bytes over time is its rate. (A socket
// whose peer takes a burst into its own buffers shows an empty queue, and
// so no rate.) An interval in which nothing drained counts as well: a line
// that drains in bursts (a peer that reads 4 KB at a time) would otherwise
// be timed by its bursts alone, many times its rate. False: the sample
// runs on.
bool time_by_bursts(QueueModel& q, int held, int64_t dt) {
    const double drained = double(q.sample_held) + double(q.sample_written) - double(held);
    if (drained >= 0 && q.sample_held > 0 && held >= q.sample_written) {
        q.window_bytes += drained;
        q.window_us += double(dt);
        if (q.window_us >= double(BUSY_WINDOW_US)) {
            q.drain_cps = q.window_bytes * 1e6 / q.window_us;
            q.window_bytes = q.window_us = 0;
        }
    } else if (dt < FLOOR_SAMPLE_US && held > 0) {
        return false;  // the floor sample runs on
    } else if (drained > 0) {
        // The queue ran out: the line takes at least this much. A floor
        // lifts the rate at most twofold at a time, so that a burst taken
        // into a peer's buffers does not pass for a fast line at once,
        // while a line that keeps running dry is looked at again within a
        // millisecond and so is fed at its pace within a few.
        const double floor = drained * 1e6 / double(dt);
        const double limit = 2 * std::max(q.drain_cps, q.nominal_cps);
        q.drain_cps = std::max(q.drain_cps, std::min(floor, limit));
    }
    return true;
}

// A serial port: its UART drains no faster than its rate, but the far end
// of an emulated one (QEMU's, on a host pty) takes bytes in bursts of a
// kilobyte or so, which empty the driver's queue at once: timed by them the
// line looked many times as fast, and the queue grew to the driver's 4 KB.
// The drain rate is what the line took over a quarter of a second in which
// output waited all along, the queue's empty moments included.
void time_by_average(QueueModel& q, int held, int64_t dt) {
    if (!q.sample_pressed) return;
    const double drained = double(q.sample_held) + double(q.sample_written) - double(held);
    q.window_bytes += std::max(drained, 0.0);
    q.window_us += double(dt);
    if (q.window_us >= double(AVERAGE_WINDOW_US)) {
        q.drain_cps = q.window_bytes * 1e6 / q.window_us;
        q.window_bytes = q.window_us = 0;
    }
}

}  // namespace

double queue_line_cps(const QueueModel& q) { return std::max(q.nominal_cps, q.drain_cps); }

int queue_allowance(const QueueModel& q) {
    return int(std::clamp(ALLOWANCE_SECONDS * queue_line_cps(q), double(MIN_ALLOWANCE), double(q.most)));
}

int queue_look(QueueModel& q, int waiting, int64_t now) {
    const int held = read_held(q);
    q.held_seen = held;
    q.written_since_seen = 0;
    const int64_t dt = now - q.sample_us;
    if (dt < MIN_SAMPLE_US) return held;  // too short to time; the sample runs on
    if (q.drain == QueueDrain::average)
        time_by_average(q, held, dt);
    else if (!time_by_bursts(q, held, dt))
        return held;
    new_sample(q, held, waiting, now);
    return held;
}

void queue_start(QueueModel& q, const LineDescription& line, int fd, int lead_limit, int64_t now) {
    q = QueueModel{};
    q.fd = fd;
    q.request = line.queue_request;
    q.drain = line.queue_drain;
    q.nominal_cps = double(line.bits_per_second) / 10.0;  // start, 8 data, stop
    q.most = lead_limit > 0 ? std::min(MAX_ALLOWANCE, std::max(MIN_ALLOWANCE, lead_limit / 4)) : MAX_ALLOWANCE;
    q.held_seen = q.sample_held = read_held(q);
    q.sample_us = now;
    // Until a first look has timed the line, its rate is only the one
    // claimed: the next look comes soon.
    q.timing = QueueTiming::untimed;
}

int queue_room(QueueModel& q, int waiting, int64_t now) {
    const int limit = queue_allowance(q);
    const int64_t bound = int64_t(q.held_seen) + q.written_since_seen;
    if (bound + waiting <= limit) return int(limit - bound);  // fits whatever was drained
    const int held = queue_look(q, waiting, now);
    const int allowed = queue_allowance(q);  // the look may have timed the line afresh
    const int room = std::max(0, allowed - held);
    // A backlog waits until the queue is down to a quarter, so that it
    // goes in batches rather than call by call; what fits whole goes.
    if (waiting <= room || held <= allowed / 4) return room;
    return 0;
}

void queue_wrote(QueueModel& q, int n) {
    q.written_since_seen += n;
    q.sample_written += n;
}

int64_t queue_due_us(const QueueModel& q, int64_t now) {
    const double excess = double(q.held_seen) + double(q.written_since_seen) - queue_allowance(q) / 4.0;
    const int64_t wait = std::max<int64_t>(1000, int64_t(excess * 1e6 / queue_line_cps(q)));
    return now + (q.timing == QueueTiming::timed ? wait : std::min(wait, RAMP_LOOK_US));
}

int queue_unsent(const QueueModel& q) { return read_held(q); }
