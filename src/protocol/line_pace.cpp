#include "protocol/line_pace.h"

#include <algorithm>

#include "protocol/transfer_settings.h"
#include "protocol/wire.h"

namespace {
constexpr int32_t LINE_GRACE = 100;  // the second on top of the frame's time
constexpr int32_t QUIET_CHARACTERS = 3;
int32_t measured = 0;  // hundredths a frame took lately, the longest decaying by a quarter a frame

int32_t set_rate() { return std::max<int32_t>(port_bits_per_second(), 50); }
}  // namespace

int32_t pace_line_time(int32_t bytes) {
    // Rounded up: a character on a slow line is never free.
    return int32_t((int64_t(std::max<int32_t>(bytes, 0)) * 1000 + set_rate() - 1) / set_rate());
}

void pace_note_frame(int32_t hundredths) {
    if (hundredths < 0) return;
    measured = std::max(hundredths, measured - measured / 4);
}

int32_t pace_quiet_limit(int32_t frame_bytes) {
    const int32_t frame_time = std::max(pace_line_time(frame_bytes), measured);
    return std::min<int32_t>(LINE_GRACE + 2 * frame_time, timeouts::FRAME_WAIT);
}

int32_t pace_quiet_gap() { return std::max<int32_t>(pace_line_time(QUIET_CHARACTERS), 1); }

void pace_reset() { measured = 0; }
