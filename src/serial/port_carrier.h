#pragma once
// Private to src/serial: what carrier means on each kind of line (the
// record Carrier, port_state.h).
#include <cstdint>

struct AsyncPort;
struct Carrier;

// Refreshes modem_status from the line (rate-limited DCD read; `force`: now).
void port_refresh_status(AsyncPort* port, int64_t now_us, bool force);
// The carrier as the caller last saw it.
bool carrier_up(const AsyncPort* port);
// The line is given up: lost from now on.
void carrier_give_up(Carrier& c);
