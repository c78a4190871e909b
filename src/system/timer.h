#pragma once
// Elapsed-time timers in hundredths of a second, on the clock (clock.h).
// Deadlines are plain values; any number can be live at once.
#include <cstdint>

// The deadline n hundredths ahead; n = 0 gives the present reading.
int32_t start_timer(int32_t n);
// 1 once the deadline has been reached, else 0.
int timer_expired(int32_t deadline);
// Hundredths left until the deadline (0 when reached).
int32_t timer_remaining(int32_t deadline);
