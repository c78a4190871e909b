#pragma once
// The serial devices of this machine, for --list-ports and the shell
// completions.
#include <string>
#include <vector>

// One line per device, in this order: the /dev/serial/by-id names with the
// device each points to ("NAME -> /dev/ttyUSB0"), the links /dev/serial0,
// /dev/serial1 ... with theirs (a Raspberry Pi's), then /dev/ttyS* (only
// those with a UART behind them when /sys says so), /dev/ttyAMA*,
// /dev/ttyUSB*, /dev/ttyACM*, each group sorted by number. dev and sys are the roots of
// /dev and /sys/class/tty (tests give their own).
std::vector<std::string> list_serial_ports(const std::string& dev = "/dev", const std::string& sys = "/sys/class/tty");
