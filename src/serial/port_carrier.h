#pragma once
// Private to src/serial: what carrier means on each kind of line (Carrier,
// owned by port_carrier.cpp).
#include <cstdint>

struct AsyncPort;

struct Carrier {
    bool lost = false;  // sticky
    int64_t next_modem_check_us = 0;
    uint8_t modem_bits = 0;  // CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80 as last read
};

// Refreshes modem_status from the line (rate-limited DCD read; `force`: now).
void port_refresh_status(AsyncPort* port, int64_t now_us, bool force);
// The carrier as the caller last saw it.
bool carrier_up(const AsyncPort* port);
// The line is given up: lost from now on.
void carrier_give_up(Carrier& c);
