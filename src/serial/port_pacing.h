#pragma once
// Private to src/serial: how much output the kernel may hold, by the model
// the line's description names (port_pacing.cpp), and what the line has
// not carried yet of what the kernel took: the same figure for both.
#include <cstdint>

#include "serial/byte_ring.h"
#include "serial/line.h"
#include "serial/port_pacing_far.h"
#include "serial/port_pacing_pty.h"
#include "serial/port_pacing_queue.h"

struct Pacing {
    PacingModel model = PacingModel::none;
    bool pipe = false;         // an unpaced pipe: what sits in it is still on its way
    bool fast_socket = false;  // its transmit ring may grow
    int out_fd = -1;
    double nominal_cps = 0;  // characters per second at the port rate (8N1)
    QueueModel queue;        // PacingModel::queue
    PtyModel pty;            // PacingModel::pty
    FarModel far;            // a socket's far serial line, beside the queue
};

void pacing_start(Pacing& p, const LineDescription& line, int out_fd, int lead_limit, int64_t now_us);
// Bytes the kernel may be given now, `waiting` bytes being queued; 0 while
// the queue is above its low-water mark and they do not fit whole.
int pacing_room(Pacing& p, int waiting, int64_t now_us);
// The kernel took `n` bytes; `refused`: it took less than it was offered;
// `waiting`: what is left in the ring.
void pacing_wrote(Pacing& p, int n, bool refused, int waiting, int64_t now_us);
// When the queue reaches its low-water mark; 0 when only the kernel (a
// POLLOUT) or nothing can say.
int64_t pacing_due_us(Pacing& p, int64_t now_us);
// The kernel's queue was discarded (TCOFLUSH).
void pacing_flushed(Pacing& p, int waiting, int64_t now_us);
// The far end dropped what it held (an RFC 2217 purge).
void pacing_far_purged(Pacing& p, int64_t now_us);
// Bytes the line has not carried yet of what the kernel took: a visible
// queue as the pacing reads it (and a far line's, the larger), a pty's
// model, what sits in a pipe; 0 elsewhere.
int pacing_unsent(Pacing& p, int64_t now_us);
// When a far serial line will have carried everything written; 0 when it
// has or there is none.
int64_t pacing_far_empty_us(Pacing& p, int64_t now_us);
// Characters per second the line is taken to drain at.
double pacing_line_cps(const Pacing& p);
// What the transmit ring may hold: its own size (tx_size), and on a fast
// socket up to what the kernel's queue may (50 ms of the line, 1 MB or a
// quarter of the lead limit at most) within the ring's capacity, so that
// one send carries many blocks; and what it may take now.
int pacing_ring_limit(const Pacing& p, const ByteRing& tx, int tx_size);
int pacing_ring_room(const Pacing& p, const ByteRing& tx, int tx_size);
// The ring is beyond its own size and holds less than a quarter of what it
// may: output waits for company (the next look at the line, a wait or a
// flush) rather than going out block by block.
bool pacing_gathers(const Pacing& p, const ByteRing& tx, int tx_size);
