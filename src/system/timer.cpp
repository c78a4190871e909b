#include "system/timer.h"

#include "system/clock.h"

int32_t start_timer(int32_t n) { return int32_t(uint32_t(clock_now()) + uint32_t(n)); }

// The clock never falls back, so the signed difference alone decides.
int timer_expired(int32_t deadline) { return int32_t(uint32_t(clock_now()) - uint32_t(deadline)) >= 0 ? 1 : 0; }

int32_t timer_remaining(int32_t deadline) {
    int32_t left = int32_t(uint32_t(deadline) - uint32_t(clock_now()));
    return left > 0 ? left : 0;
}
