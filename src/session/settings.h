#pragma once
// Session settings: set once during start-up from the command line. What
// the transfers read as well lives with them (transfer_settings.h).
#include <cstdint>
#include <string>

#include "protocol/transfer_settings.h"

extern int port_number;        // 2 selects the second port, else the first
extern std::string port_path;  // the device ("/dev/ttyS0", a path, or "-")
extern bool port_local;        // --local: a line without modem signals
