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
#include <algorithm>
#include <climits>

#include "serial/port_pacing_models.h"

namespace {

// Port rates up to this one are taken for the line's own until the kernel
// shows otherwise.
constexpr int32_t REAL_LINE_UP_TO_BPS = 115200;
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

void decay_model(Pacing& p, int64_t now) {
    if (p.rate_cps > 0) p.model_held = std::max(0.0, p.model_held - double(now - p.model_us) * p.rate_cps / 1e6);
    p.model_us = now;
}

double lead_limit(const Pacing& p) { return std::max(64.0, LEAD_SECONDS * p.rate_cps); }

double low_water(const Pacing& p) { return std::max(16.0, LOW_SECONDS * p.rate_cps); }

// The kernel refused output: it is full now, as it was at its last
// refusal, so what it took in between is what the line drained. That is the
// line's rate only when the line never ran dry meanwhile: when output
// waited all along (the transmit ring was never empty for long, and the
// kernel was offered bytes as soon as it took them) and the kernel took no
// more than it holds when full. Every such interval that is not a stall
// adds to a sum, and the rate is the sum's.
void note_refused_at(Pacing& p, int64_t now) {
    p.refused_us = now;
    p.accepted_since_refusal = 0;
    p.pressing = true;
    ++p.refusals;
}

void note_refusal(PortState& s, int64_t now) {
    Pacing& p = s.pacing;
    if (p.refused_us != 0 && p.accepted_since_refusal == 0) return;  // still the same refusal
    if (p.first_fill == 0) {
        p.first_fill = double(p.written_in_fill);
        p.first_fill_us = now - p.fill_start_us;
    }
    // A refusal while the model was pacing a measured rate: it let the
    // queue fill, so the rate is off. Measure afresh, with only the kernel
    // bounding the lead. (A port rate is the line's own, and stays.)
    if (p.rate_cps > 0 && !p.measuring && !p.pinned) {
        p.measuring = true;
        p.pressed_bytes = p.pressed_us = 0;
        p.refusals = 0;
    }
    // The first intervals start from the fuller queue of a fill and are not
    // counted.
    if (p.pressing && p.refusals >= SKIPPED_REFUSALS && now > p.refused_us &&
        double(p.accepted_since_refusal) <= p.first_fill) {
        const double dt = double(now - p.refused_us);
        const double bytes = double(p.accepted_since_refusal);
        const double rate = bytes * 1e6 / dt;
        if (p.rate_cps == 0 || rate * RATE_MARGIN > p.rate_cps / 4) {
            // Not a stall (a quarter of the rate or less): it adds to the sum.
            p.pressed_bytes += bytes;
            p.pressed_us += dt;
            if (p.pressed_us < MIN_PRESSED_US) return note_refused_at(p, now);
            const double measured = p.pressed_bytes * 1e6 / p.pressed_us * RATE_MARGIN;
            // A measurement near the port rate says the port rate is the
            // line's: then the line is fed at exactly that. The intervals
            // can come out tens of percent off (a pty refuses at levels
            // several KB apart), so the whole fill counts as well: what the
            // line has drained since it began is all that was written less
            // what the kernel holds, about what it took at first.
            const double fill_s = double(now - p.fill_start_us) / 1e6;
            const double over_fill = (double(p.written_in_fill) - p.first_fill) / std::max(fill_s, 1.0);
            const auto near = [&](double rate) {
                return rate >= p.nominal_cps * PIN_BELOW && rate <= p.nominal_cps * PIN_ABOVE;
            };
            p.pinned = near(measured) || near(over_fill);
            p.rate_cps = p.pinned ? p.nominal_cps : measured;
            p.measuring = false;
            p.grown_us = now;
            if (p.pinned) {
                // All written since the fill began, less what the line
                // drained since, is what the kernel holds now, as far as the
                // line was busy all along (if not, it holds more). The model
                // starts from there, no more than the kernel took at once.
                const double drained = double(now - p.fill_start_us) * p.rate_cps / 1e6;
                p.model_held = std::clamp(double(p.written_in_fill) - drained, 0.0, std::max(p.first_fill, 64.0));
                p.model_us = now;
            }
        }
    }
    if (p.rate_cps > 0) {
        decay_model(p, now);
        if (!p.measured_full) {
            // What the kernel took up to its first refusal, less what the
            // line drained meanwhile, is what it holds when full.
            p.measured_full = true;
            const double drained = double(p.first_fill_us) * p.rate_cps / 1e6;
            p.full_bytes = std::max(64.0, p.first_fill - drained);
            // Until now the model had no rate to drain at: a measured rate
            // starts it here.
            if (!p.pinned) p.model_held = 0;
        }
        // The kernel is full now, but how full a pty is when it refuses
        // varies by several KB: taking it for more than the lead could
        // leave the line idle while the model drains, so a refusal tells
        // the model no more than the lead.
        p.model_held = std::max(p.model_held, std::min(p.full_bytes, lead_limit(p)));
    }
    note_refused_at(p, now);
}

}  // namespace

void pacing_pty_start(PortState& s) {
    Pacing& p = s.pacing;
    if (p.nominal_cps <= 0 || p.nominal_cps * 10 > double(REAL_LINE_UP_TO_BPS)) return;
    p.rate_cps = p.nominal_cps;
    p.pinned = true;
}

int pacing_pty_room(PortState& s, int64_t now) {
    Pacing& p = s.pacing;
    if (p.rate_cps == 0 || p.measuring) return INT_MAX;  // only the kernel bounds it
    decay_model(p, now);
    const double limit = lead_limit(p);
    const double room = std::max(0.0, limit - p.model_held);
    if (double(s.tx.count) <= room || p.model_held <= low_water(p)) return int(room);
    p.pressing = false;  // the model, not the kernel, holds output back
    // A rate measured too low would starve the line for good: while the
    // kernel has not refused for a while, the rate creeps up, until a
    // refusal has it measured again.
    if (!p.pinned && now - p.refused_us > GROW_AFTER_US && now > p.grown_us) {
        p.rate_cps *= 1.0 + GROWTH_PER_SECOND * double(now - p.grown_us) / 1e6;
        p.grown_us = now;
    }
    return 0;
}

void pacing_pty_wrote(PortState& s, int n, bool refused, int64_t now) {
    Pacing& p = s.pacing;
    // A write means the ring held bytes again: if it stood empty for long,
    // the line may have run dry meanwhile.
    if (p.empty_since_us != 0 && now - p.empty_since_us > EMPTY_GRACE_US) p.pressing = false;
    p.empty_since_us = 0;
    if (n > 0) {
        // A refusal means the kernel was full: the fill goes on through the
        // pauses of back-pressure.
        if (p.fill_start_us == 0 || (p.refused_us == 0 && now - p.last_write_us >= IDLE_GAP_US)) {
            p.fill_start_us = now;
            p.written_in_fill = 0;
        }
        p.last_write_us = now;
        p.written_in_fill += n;
        p.accepted_since_refusal += n;
        decay_model(p, now);
        p.model_held += n;
    }
    if (refused)
        note_refusal(s, now);
    else if (s.tx.count == 0)
        p.empty_since_us = now;  // nothing left to press the kernel with, for now
}

int64_t pacing_pty_due_us(PortState& s, int64_t now) {
    Pacing& p = s.pacing;
    if (p.rate_cps == 0) return 0;
    decay_model(p, now);
    const double excess = p.model_held - low_water(p);
    return now + std::max<int64_t>(1000, int64_t(excess * 1e6 / p.rate_cps));
}

void pacing_pty_flushed(PortState& s, int64_t now) {
    Pacing& p = s.pacing;
    // What the flush could not reach drains while the far end waits for a
    // quiet line; the model starts again from empty.
    p.model_held = 0;
    p.model_us = now;
    p.refused_us = 0;
    p.accepted_since_refusal = 0;
    p.pressing = false;
    p.refusals = 0;
}
