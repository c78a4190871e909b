#pragma once
// Private to src/serial: sleeping on the line (port_wait.cpp) and the drain
// at the close (port_drain.cpp).
#include <cstdint>

struct AsyncPort;
struct PortState;

// One sleep in poll() until `until_us` at the latest: wakes for input when
// want_rx, for room in the kernel when it is full, when the output queue
// has run down to its low-water mark, and for the DCD check; watch_line
// false: a plain sleep (a termination still wakes it). True when poll was
// asked about input and said none waits: a read now would find nothing.
bool sleep_on_line(PortState& s, int64_t until_us, bool want_rx, bool watch_line);
// A plain sleep until `until_us`, or a termination.
void sleep_until(int64_t until_us);
// Lets the rings and kernel drain to the line (port_close), bounded.
void port_drain_for_close(AsyncPort* port);
