#pragma once
// Bit rates outside the termios table (termios2 with BOTHER). The kernel's
// termbits header and the C library's termios.h cannot share a file, so
// these live apart from the rest of the line settings.
#include <cstdint>

// The c_cflag rate field that says "the rate is given in bits per second".
constexpr unsigned LINE_RATE_OTHER = 0010000;

// Sets fd's input and output rate to `bits` per second, leaving every other
// setting as it is. 0 or -1.
int line_set_rate(int fd, int32_t bits);
// fd's output rate in bits per second as the driver reports it; -1 when it
// cannot be read.
int32_t line_read_rate(int fd);
