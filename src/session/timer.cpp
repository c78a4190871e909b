/*
 * Deadlines are clock_now readings in hundredths, compared by wrapping subtraction.
 */
#include "session/timer.h"

#include "serial/port.h"
#include "session/settings.h"
#include "system/clock.h"

// Unsigned addition wraps where signed overflow would be undefined.
int32_t start_timer(int32_t n) { return int32_t(uint32_t(clock_now()) + uint32_t(n)); }

// The clock never falls back, so the signed difference alone decides.
int timer_expired(int32_t deadline) { return int32_t(uint32_t(clock_now()) - uint32_t(deadline)) >= 0 ? 1 : 0; }

int32_t timer_remaining(int32_t deadline) {
    int32_t left = int32_t(uint32_t(deadline) - uint32_t(clock_now()));
    return left > 0 ? left : 0;
}

// Rechecks the deadline after each port_wait, however early that returns.
void wait_until(int32_t deadline) {
    while (!timer_expired(deadline)) port_wait(&com_port, timer_remaining(deadline), 0);
}

// n = 5 waits 50 hundredths, half a second.
void delay_tenths(int16_t n) { wait_until(start_timer(int32_t(n) * 10)); }
