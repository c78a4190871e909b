#pragma once
// Private to src/serial: the port's clock.
#include <cstdint>

// Microseconds of CLOCK_MONOTONIC.
int64_t port_clock_us();
