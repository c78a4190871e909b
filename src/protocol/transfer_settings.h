#pragma once
// What every transfer of the run shares, set by the session at start-up:
// the line, its speed (which decides the mode), the log and the exit status.
#include <cstdint>

#include "serial/port.h"

extern int16_t line_speed;    // 300, 1200, 2400, 4800, 9600 or 19200 bit/s
extern int32_t port_rate;     // the port's rate (-L) when given, else 0
extern const char* log_path;  // "pcord.log"
extern int exit_status;       // 0 at start; 1 once any transfer failed
extern AsyncPort com_port;    // the one line of the run
// Failed frames in a row that end a receive (--retries); ten more before a
// file's first frame. Only failures on a line that still carries frames
// count against more than the default.
constexpr int32_t DEFAULT_RETRIES = 4;
constexpr int32_t MAX_RETRIES = 1000;
extern int32_t retry_limit;

// Mode: "ARQ" above 2400 bit/s (16384-byte blocks), else "CRC" (512).
inline bool arq_mode() { return line_speed > 2400; }
inline const char* mode_name() { return arq_mode() ? "ARQ" : "CRC"; }
// The rate the port runs at, bit/s: the estimate of a file's time follows it.
inline int32_t port_bits_per_second() { return port_rate != 0 ? port_rate : line_speed; }
