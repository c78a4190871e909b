/*
 * Sleeps in port_wait, rechecking the deadline each time so that an early return cannot shorten
 * the pause.
 */
#include "session/pause.h"

#include "protocol/transfer_settings.h"
#include "serial/port.h"
#include "system/timer.h"

void wait_until(int32_t deadline) {
    while (!timer_expired(deadline)) port_wait(&com_port, timer_remaining(deadline), 0);
}

void delay_tenths(int16_t n) { wait_until(start_timer(int32_t(n) * 10)); }
