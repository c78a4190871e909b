#pragma once
// Session settings: set once during start-up, read by every other layer.
#include <cstdint>
#include <string>

#include "serial/port.h"

extern int16_t line_speed;     // 300, 1200, 2400, 4800, 9600 or 19200 bit/s
extern int32_t port_rate;      // UART rate when given, else 0
extern int port_number;        // 2 selects the second port, else the first
extern std::string port_path;  // the device ("/dev/ttyS0", a path, or "-")
extern bool port_local;        // --local: a line without modem signals
extern const char* log_path;   // "pcord.log"
extern int exit_status;        // 0 at start; 1 once any transfer failed
extern AsyncPort com_port;     // the one line of the run

// Mode: "ARQ" above 2400 bit/s (16384-byte blocks), else "CRC" (512).
inline bool arq_mode() { return line_speed > 2400; }
