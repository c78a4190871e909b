#pragma once
// Private to src/serial: the line's termios settings, and what is put back
// at the close (LineSettings, owned by port_open.cpp).
#include <termios.h>

#include <cstdint>

#include "serial/line.h"

struct LineSettings {
    bool restore_in = false;  // original_in goes back on the input descriptor
    termios original_in{};
    int32_t original_other_rate = 0;  // the rate of an original_in given in bits per second, else 0
    bool restore_out = false;         // "-" with fd 1 a different terminal
    termios original_out{};
    bool restore_flags = false;  // "-": the host's descriptors' file status flags
    int original_in_flags = -1;
    int original_out_flags = -1;
    termios current{};  // what the line runs with (the device, or fd 0)
    bool locked = false;
};

// The termios speed of a rate, LINE_RATE_OTHER for one between the table's
// rows (set with line_set_rate), or 0 outside 50 to 4000000.
speed_t line_speed_of(int32_t bits_per_second);
// Raw 8-bit transparency on `t`: no echo, no signals, no translation, no
// XON/XOFF, reads that never block (VMIN 0, VTIME 0).
void make_raw(termios* t);
// Applies settings.current to fd (TCSANOW: nothing queued is flushed), where
// the port set the line at all. 0 or -1.
int apply_settings(const LineSettings& settings, int fd);
// Puts back what the line had: settings, rate, the host's descriptors'
// flags. Async-signal-safe calls only.
void restore_settings(const LineSettings& settings, int in_fd, int out_fd);
// What fd is.
LineKind line_kind(int fd);
