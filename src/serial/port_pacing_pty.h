#pragma once
// Private to src/serial: pacing a pty, which shows nothing of its queue
// (TIOCOUTQ reads 0): the port rate at the rates of real lines, else the
// drain rate found from back-pressure.
#include <cstdint>

enum class PtyPhase : uint8_t {
    unmeasured,   // no rate yet: only the kernel bounds the lead
    pinned,       // the port rate is the line's: it is fed at exactly that
    measured,     // a rate from back-pressure, which creeps up while the kernel takes all
    remeasuring,  // the kernel refused while the model paced: measured afresh, the kernel alone bounding the lead
};

// The kernel's refusals since the last flush: between two of them it took
// exactly what the line drained, as far as output pressed all along.
struct PtyPressure {
    bool refused = false;  // once at least since the last flush
    int64_t refused_us = 0;
    int64_t accepted_since = 0;  // bytes it took since then
    bool pressing = false;       // output has waited for the kernel since
    int refusals = 0;            // since the last flush or the start of a measurement
    double pressed_bytes = 0;    // all intervals that count, summed
    double pressed_us = 0;
    bool ring_empty = false;  // the transmit ring ran empty at ring_empty_us
    int64_t ring_empty_us = 0;
};

// One fill: the writes since the line was last idle.
struct PtyFill {
    bool started = false;
    int64_t start_us = 0;
    int64_t written = 0;
    int64_t last_write_us = 0;
};

// What the kernel took before its first refusal, and how long that took:
// at least what it holds when full.
struct PtyFirstFill {
    bool known = false;
    double bytes = 0;
    int64_t us = 0;
};

struct PtyModel {
    PtyPhase phase = PtyPhase::unmeasured;
    double nominal_cps = 0;
    double rate_cps = 0;  // the rate the model drains at (the port rate until one is measured)
    // What the line has not carried yet of what the kernel took, by the
    // model: the pacing's figure and the progress count's alike.
    double held = 0;
    int64_t held_us = 0;
    bool full_known = false;
    double full_bytes = 0;  // what the kernel holds when it refuses
    int64_t grown_us = 0;   // a measured rate last crept up then
    PtyFill fill;
    PtyFirstFill first_fill;
    PtyPressure pressure;
};

// real_line: the port rate is a real line's, taken for the line's own from the
// first byte.
void pty_start(PtyModel& m, int32_t bits_per_second, bool real_line, int64_t now_us);
// Bytes the kernel may be given now (`waiting` queued); INT_MAX while only
// the kernel bounds the lead.
int pty_room(PtyModel& m, int waiting, int64_t now_us);
// The kernel took `n` bytes; `refused`: it took less than it was offered;
// `waiting`: what is left in the ring.
void pty_wrote(PtyModel& m, int n, bool refused, int waiting, int64_t now_us);
// When the queue reaches its low-water mark; 0 while only the kernel (a
// POLLOUT) can say.
int64_t pty_due_us(PtyModel& m, int64_t now_us);
void pty_flushed(PtyModel& m, int64_t now_us);
// Bytes the line has not carried yet of what the kernel took.
int pty_unsent(PtyModel& m, int64_t now_us);
// Characters per second the line is taken to drain at.
double pty_line_cps(const PtyModel& m);
