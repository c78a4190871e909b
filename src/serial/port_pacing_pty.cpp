// Pacing a pty, which shows nothing (TIOCOUTQ reads 0). At a rate a real
// line runs at (up to 115200 bit/s) the pty is taken to drain at the port
// rate from the first byte: what sits in its kernel queue at a resend
// request is old frames the far end still has to wade through, and a pty
// that is read at once shows nothing that could tell it apart from a slow
// line. Above that the drain rate is found from back-pressure: between two
// refusals of the kernel it took exactly what the line drained in the
// meantime. Until a rate is measured only the kernel bounds the lead (a pty
// refuses at about 12 KB, most of which TCOFLUSH can still take back).
// With a rate, the lead is kept within 1 s of line time and refilled when
// it has run down to a tenth, so a paced sender wakes a little more than
// once a second.
//
// A line slower than its port rate fills the kernel all the same; its
// refusals are then timed as below, and a rate that is not near the port
// rate replaces it.
//
// The signal is coarse: a pty takes bursts of several KB when it takes any
// and refuses at levels several KB apart, so over the first intervals a
// measurement comes out tens of percent off. One near the port rate says
// the port rate is the line's: the line is fed at exactly that, and the
// model is exact. It then knows what the kernel holds when the rate is
// found: all that was written since the fill began, less what the line
// drained since; nothing more is written until that has run down, and the
// lead comes down from what the pty holds to 1 s. Any other rate is taken
// a little high and can still come out low: while the kernel has not
// refused for 2 s it creeps up 10 % a second, and a refusal while pacing
// has it measured afresh. At a refusal the model counts on no more than
// the lead being queued, though the kernel may hold more: counting on more
// than is there would leave the line idle.
//
// The model is also the answer to what the line has not carried yet (the
// progress count): what the kernel took, drained at the model's rate (the
// port rate while none is measured).
#include "serial/port_pacing_pty.h"

#include <algorithm>
#include <climits>

namespace {

constexpr double LEAD_SECONDS = 1.0;
constexpr double LOW_SECONDS = 0.1;         // refilled when down to this
constexpr int SKIPPED_REFUSALS = 2;         // back-pressure intervals from the first fill, not counted
constexpr double MIN_PRESSED_US = 4e6;      // back-pressure time before its rate is used
constexpr int64_t GROW_AFTER_US = 2000000;  // no refusal this long while pacing: the rate creeps up
constexpr double GROWTH_PER_SECOND = 0.1;
// A measured rate this near the port rate is taken for it.
constexpr double PIN_BELOW = 0.25;
constexpr double PIN_ABOVE = 1.5;
constexpr int64_t EMPTY_GRACE_US = 2000;  // the ring empty longer: output no longer pressed
constexpr int64_t IDLE_GAP_US = 100000;   // a pause in writing this long starts a new fill
// The measured rate is taken a little high, so that a small error in it
// lets the queue grow (until the kernel refuses and it is measured again)
// rather than run dry and leave the line idle.
constexpr double RATE_MARGIN = 1.03;

bool has_rate(const PtyModel& m) { return m.phase != PtyPhase::unmeasured; }

// Only the kernel bounds the lead.
bool kernel_bound(const PtyModel& m) { return m.phase == PtyPhase::unmeasured || m.phase == PtyPhase::remeasuring; }

void drain(PtyModel& m, int64_t now) {
    const double cps = pty_line_cps(m);
    if (now > m.held_us) m.held = std::max(0.0, m.held - double(now - m.held_us) * cps / 1e6);
    m.held_us = now;
}

double lead_limit(const PtyModel& m) { return std::max(64.0, LEAD_SECONDS * m.rate_cps); }

double low_water(const PtyModel& m) { return std::max(16.0, LOW_SECONDS * m.rate_cps); }

int64_t since_refusal(const PtyModel& m, int64_t now) {
    return m.pressure.refused ? now - m.pressure.refused_us : INT64_MAX;
}

// The kernel refused: the next interval starts here.
void note_refused_at(PtyModel& m, int64_t now) {
    PtyPressure& p = m.pressure;
    p.refused = true;
    p.refused_us = now;
    p.accepted_since = 0;
    p.pressing = true;
    ++p.refusals;
}

void note_first_fill(PtyModel& m, int64_t now) {
    PtyFirstFill& f = m.first_fill;
    if (f.known) return;
    f.bytes = double(m.fill.written);
    f.us = now - m.fill.start_us;
    f.known = f.bytes > 0;
}

// A refusal while the model was pacing a measured rate: it let the queue
// fill, so the rate is off. Measure afresh, with only the kernel bounding
// the lead. (A port rate is the line's own, and stays.)
void start_remeasuring(PtyModel& m) {
    m.phase = PtyPhase::remeasuring;
    m.pressure.pressed_bytes = m.pressure.pressed_us = 0;
    m.pressure.refusals = 0;
}

// A rate measured from the sum of the intervals. Near the port rate it says
// the port rate is the line's: then the line is fed at exactly that. The
// intervals can come out tens of percent off (a pty refuses at levels
// several KB apart), so the whole fill counts as well: what the line has
// drained since it began is all that was written less what the kernel
// holds, about what it took at first.
void take_rate(PtyModel& m, int64_t now) {
    const PtyPressure& p = m.pressure;
    const double measured = p.pressed_bytes * 1e6 / p.pressed_us * RATE_MARGIN;
    const double fill_s = double(now - m.fill.start_us) / 1e6;
    const double over_fill = (double(m.fill.written) - m.first_fill.bytes) / std::max(fill_s, 1.0);
    const auto near = [&](double rate) {
        return rate >= m.nominal_cps * PIN_BELOW && rate <= m.nominal_cps * PIN_ABOVE;
    };
    const bool pinned = near(measured) || near(over_fill);
    m.phase = pinned ? PtyPhase::pinned : PtyPhase::measured;
    m.rate_cps = pinned ? m.nominal_cps : measured;
    m.grown_us = now;
    if (pinned) {
        // All written since the fill began, less what the line drained
        // since, is what the kernel holds now, as far as the line was busy
        // all along (if not, it holds more). The model starts from there, no
        // more than the kernel took at once.
        const double drained = double(now - m.fill.start_us) * m.rate_cps / 1e6;
        m.held = std::clamp(double(m.fill.written) - drained, 0.0, std::max(m.first_fill.bytes, 64.0));
        m.held_us = now;
    }
}

enum class Interval : uint8_t { not_counted, summed, measured };

// The kernel refused output: it is full now, as it was at its last
// refusal, so what it took in between is what the line drained. That is the
// line's rate only when the line never ran dry meanwhile: when output
// waited all along (the transmit ring was never empty for long, and the
// kernel was offered bytes as soon as it took them) and the kernel took no
// more than it holds when full. Every such interval that is not a stall
// adds to a sum, and the rate is the sum's. The first intervals start from
// the fuller queue of a fill and are not counted.
Interval count_interval(PtyModel& m, int64_t now) {
    PtyPressure& p = m.pressure;
    if (!p.pressing || p.refusals < SKIPPED_REFUSALS || now <= p.refused_us ||
        double(p.accepted_since) > m.first_fill.bytes)
        return Interval::not_counted;
    const double dt = double(now - p.refused_us);
    const double bytes = double(p.accepted_since);
    // A stall: a quarter of the rate or less.
    if (has_rate(m) && bytes * 1e6 / dt * RATE_MARGIN <= m.rate_cps / 4) return Interval::not_counted;
    p.pressed_bytes += bytes;
    p.pressed_us += dt;
    if (p.pressed_us < MIN_PRESSED_US) return Interval::summed;
    take_rate(m, now);
    return Interval::measured;
}

// The kernel is full now, but how full a pty is when it refuses varies by
// several KB: taking it for more than the lead could leave the line idle
// while the model drains, so a refusal tells the model no more than the
// lead.
void model_kernel_full(PtyModel& m, int64_t now) {
    drain(m, now);
    if (!m.full_known) {
        // What the kernel took up to its first refusal, less what the line
        // drained meanwhile, is what it holds when full.
        m.full_known = true;
        const double drained = double(m.first_fill.us) * m.rate_cps / 1e6;
        m.full_bytes = std::max(64.0, m.first_fill.bytes - drained);
        // Until now the model had no rate of its own: a measured rate
        // starts it here.
        if (m.phase != PtyPhase::pinned) m.held = 0;
    }
    m.held = std::max(m.held, std::min(m.full_bytes, lead_limit(m)));
}

void note_refusal(PtyModel& m, int64_t now) {
    if (m.pressure.refused && m.pressure.accepted_since == 0) return;  // still the same refusal
    note_first_fill(m, now);
    if (m.phase == PtyPhase::measured) start_remeasuring(m);
    if (count_interval(m, now) == Interval::summed) return note_refused_at(m, now);
    if (has_rate(m)) model_kernel_full(m, now);
    note_refused_at(m, now);
}

// A write of n > 0 bytes: a refusal means the kernel was full, so the fill
// goes on through the pauses of back-pressure.
void note_written(PtyModel& m, int n, int64_t now) {
    PtyFill& f = m.fill;
    if (!f.started || (!m.pressure.refused && now - f.last_write_us >= IDLE_GAP_US)) {
        f.started = true;
        f.start_us = now;
        f.written = 0;
    }
    f.last_write_us = now;
    f.written += n;
    m.pressure.accepted_since += n;
    drain(m, now);
    m.held += n;
}

}  // namespace

double pty_line_cps(const PtyModel& m) { return m.rate_cps > 0 ? m.rate_cps : m.nominal_cps; }

void pty_start(PtyModel& m, int32_t bits_per_second, bool real_line, int64_t now) {
    m = PtyModel{};
    m.nominal_cps = double(bits_per_second) / 10.0;  // start, 8 data, stop
    m.held_us = now;
    if (m.nominal_cps <= 0 || !real_line) return;
    m.rate_cps = m.nominal_cps;
    m.phase = PtyPhase::pinned;
}

int pty_room(PtyModel& m, int waiting, int64_t now) {
    if (kernel_bound(m)) return INT_MAX;
    drain(m, now);
    const double room = std::max(0.0, lead_limit(m) - m.held);
    if (double(waiting) <= room || m.held <= low_water(m)) return int(room);
    m.pressure.pressing = false;  // the model, not the kernel, holds output back
    // A rate measured too low would starve the line for good: while the
    // kernel has not refused for a while, the rate creeps up, until a
    // refusal has it measured again.
    if (m.phase == PtyPhase::measured && since_refusal(m, now) > GROW_AFTER_US && now > m.grown_us) {
        m.rate_cps *= 1.0 + GROWTH_PER_SECOND * double(now - m.grown_us) / 1e6;
        m.grown_us = now;
    }
    return 0;
}

void pty_wrote(PtyModel& m, int n, bool refused, int waiting, int64_t now) {
    PtyPressure& p = m.pressure;
    // A write means the ring held bytes again: if it stood empty for long,
    // the line may have run dry meanwhile.
    if (p.ring_empty && now - p.ring_empty_us > EMPTY_GRACE_US) p.pressing = false;
    p.ring_empty = false;
    if (n > 0) note_written(m, n, now);
    if (refused) {
        note_refusal(m, now);
    } else if (waiting == 0) {
        p.ring_empty = true;  // nothing left to press the kernel with, for now
        p.ring_empty_us = now;
    }
}

int64_t pty_due_us(PtyModel& m, int64_t now) {
    if (!has_rate(m)) return 0;
    drain(m, now);
    const double excess = m.held - low_water(m);
    return now + std::max<int64_t>(1000, int64_t(excess * 1e6 / m.rate_cps));
}

void pty_flushed(PtyModel& m, int64_t now) {
    // What the flush could not reach drains while the far end waits for a
    // quiet line; the model starts again from empty.
    m.held = 0;
    m.held_us = now;
    m.pressure.refused = false;
    m.pressure.refused_us = 0;
    m.pressure.accepted_since = 0;
    m.pressure.pressing = false;
    m.pressure.refusals = 0;
}

int pty_unsent(PtyModel& m, int64_t now) {
    drain(m, now);
    return int(std::min(m.held, 1e9));
}
