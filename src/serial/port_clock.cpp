/*
 * Times deadlines and rate limits, unmoved by changes to the date.
 */
#include "serial/port_clock.h"

#include <ctime>

int64_t port_clock_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, against overflow; 2 s 1999 ns gives 2000001.
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
