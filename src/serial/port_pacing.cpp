// The pacing: how much output the kernel may hold, by the model the line's
// description names. Where the kernel shows its queue (a serial port, a
// socket) it is kept within about 50 ms of line time
// (port_pacing_queue.cpp); a pty shows nothing, and its lead is bounded by
// the port rate where that is a real line's, or else by the drain rate
// found from back-pressure (port_pacing_pty.cpp). A socket with a serial
// line at its far end is held to that line's time as well
// (port_pacing_far.cpp). A pipe is not paced: it is no line, only the way
// to a host program whose own queues are out of sight, and its 64 KB bound
// the lead.
#include "serial/port_pacing.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <climits>

void pacing_start(Pacing& p, const LineDescription& line, int out_fd, int lead_limit, int64_t now) {
    p = Pacing{};
    p.model = line.pacing;
    p.pipe = line.kind == LineKind::pipe;
    p.fast_socket = line.fast_socket;
    p.out_fd = out_fd;
    p.nominal_cps = double(line.bits_per_second) / 10.0;  // start, 8 data, stop
    switch (p.model) {
    case PacingModel::queue:
        queue_start(p.queue, line, out_fd, lead_limit, now);
        break;
    case PacingModel::pty:
        pty_start(p.pty, line.bits_per_second, line_rate_is_a_real_lines(line.bits_per_second), now);
        break;
    case PacingModel::none:
        break;
    }
    far_start(p.far, line.far_line_bps, now);
}

double pacing_line_cps(const Pacing& p) {
    switch (p.model) {
    case PacingModel::queue:
        return queue_line_cps(p.queue);
    case PacingModel::pty:
        return pty_line_cps(p.pty);
    case PacingModel::none:
        break;
    }
    return p.nominal_cps;
}

int pacing_room(Pacing& p, int waiting, int64_t now) {
    switch (p.model) {
    case PacingModel::queue:
        return std::min(queue_room(p.queue, waiting, now), far_room(p.far, waiting, now));
    case PacingModel::pty:
        return pty_room(p.pty, waiting, now);
    case PacingModel::none:
        break;
    }
    return INT_MAX;  // only the kernel bounds it
}

void pacing_wrote(Pacing& p, int n, bool refused, int waiting, int64_t now) {
    switch (p.model) {
    case PacingModel::queue:
        far_wrote(p.far, n, now);
        queue_wrote(p.queue, n);
        break;
    case PacingModel::pty:
        pty_wrote(p.pty, n, refused, waiting, now);
        break;
    case PacingModel::none:
        break;
    }
}

int64_t pacing_due_us(Pacing& p, int64_t now) {
    switch (p.model) {
    case PacingModel::queue:
        return std::max(queue_due_us(p.queue, now), far_due_us(p.far, now));
    case PacingModel::pty:
        return pty_due_us(p.pty, now);
    case PacingModel::none:
        break;
    }
    return 0;
}

void pacing_flushed(Pacing& p, int waiting, int64_t now) {
    switch (p.model) {
    case PacingModel::queue:
        queue_look(p.queue, waiting, now);
        break;
    case PacingModel::pty:
        pty_flushed(p.pty, now);
        break;
    case PacingModel::none:
        break;
    }
}

void pacing_far_purged(Pacing& p, int64_t now) { far_purged(p.far, now); }

int pacing_unsent(Pacing& p, int64_t now) {
    switch (p.model) {
    case PacingModel::queue:
        return std::max(queue_unsent(p.queue), far_unsent(p.far, now));
    case PacingModel::pty:
        return pty_unsent(p.pty, now);
    case PacingModel::none:
        break;
    }
    int held = 0;
    if (!p.pipe || ioctl(p.out_fd, FIONREAD, &held) != 0) return 0;
    return std::max(held, 0);
}

int64_t pacing_far_empty_us(Pacing& p, int64_t now) { return far_empty_us(p.far, now); }

int pacing_ring_limit(const Pacing& p, const ByteRing& tx, int tx_size) {
    const int own = std::min(tx_size, tx.capacity());
    if (!p.fast_socket) return own;
    // The queue's allowance is within a quarter of the lead limit, if any.
    return std::max(own, std::min(queue_allowance(p.queue), tx.capacity()));
}

int pacing_ring_room(const Pacing& p, const ByteRing& tx, int tx_size) {
    return std::max(0, pacing_ring_limit(p, tx, tx_size) - tx.count);
}

bool pacing_gathers(const Pacing& p, const ByteRing& tx, int tx_size) {
    const int limit = pacing_ring_limit(p, tx, tx_size);
    return limit > tx_size && tx.count < limit / 4;
}
