#pragma once
// The session's pauses: sleeps on the line, so queued bytes keep moving; no
// carrier or key test.
#include <cstdint>

// Returns when n tenths have passed (at once for n <= 0).
void delay_tenths(int16_t n);
// Sleeps until the deadline (a start_timer value).
void wait_until(int32_t deadline);
