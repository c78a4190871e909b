#pragma once
// Private to src/serial: the state behind an AsyncPort and the pieces the
// port's files share. Nothing outside src/serial includes this.
#include <termios.h>

#include <cstdint>

#include "serial/byte_ring.h"
#include "serial/port.h"

// What the descriptor is, which decides how carrier and the output queue
// are read.
enum class LineKind : uint8_t {
    serial,  // a tty with modem lines (TIOCMGET works): DCD, TIOCOUTQ
    pty,     // a pseudo-terminal: no modem lines, output queue not visible
    pipe,    // a pipe or FIFO: FIONREAD shows what waits in it
    other,   // socket, file, anything else
};

struct PortState {
    ByteRing rx;
    ByteRing tx;
    int rx_size = 2048;
    int tx_size = 4096;

    bool open = false;
    bool on_stdio = false;       // device "-": read fd 0, write fd 1
    int in_fd = -1;
    int out_fd = -1;
    LineKind kind = LineKind::other;
    bool out_is_socket = false;  // send() with MSG_DONTWAIT
    bool in_is_socket = false;
    bool out_blocking = false;   // descriptor without O_NONBLOCK (fd 1 of "-")
    bool in_tty = false;         // fd in_fd is a terminal (tcflush input)
    bool modem_lines = false;    // carrier from DCD
    bool locked = false;

    // Settings to put back at close.
    bool restore_in_termios = false;
    termios original_in{};
    bool restore_out_termios = false;  // "-" with fd 1 a different terminal
    termios original_out{};
    int original_in_flags = -1;
    int original_out_flags = -1;
    termios current{};           // what the line runs with (the device, or fd 0)

    // Carrier.
    bool hung_up = false;        // EOF, EIO, POLLHUP/POLLERR: sticky
    bool carrier_lost = false;   // sticky
    bool input_ended = false;    // nothing more can be read
    int64_t next_modem_check_us = 0;
    uint8_t modem_bits = 0;      // CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80 as last read

    // Pacing of the output: the kernel holds at most `allowance` bytes.
    int32_t bits_per_second = 0;
    double nominal_cps = 0;      // characters per second at the line rate (8N1)
    double drain_cps = 0;        // measured (serial, pipe); 0 until known
    double model_held = 0;       // pty/other: bytes the line has not taken yet
    int64_t model_time_us = 0;
    bool kernel_full = false;    // the kernel took no more: wait for POLLOUT
    int last_held = 0;           // kernel queue at the last look
    int64_t last_transfer_us = -1000000;
    bool tx_dirty = false;       // bytes queued since the last transfer
    // Drain measurement (serial, pipe).
    int64_t sample_time_us = 0;
    int sample_held = 0;
    int64_t written_since_sample = 0;
    bool have_sample = false;
    double window_bytes = 0;
    double window_us = 0;
};

// Microseconds of CLOCK_MONOTONIC.
int64_t port_clock_us();

// --- line_settings.cpp -----------------------------------------------------
// Reads "%dN81"; the termios speed, or 0 when the text names no rate.
speed_t line_text_speed(const char* line_text, int32_t* bits_per_second);
// Raw 8-bit transparency on `t`: no echo, no signals, no translation, no
// XON/XOFF, reads that never block (VMIN 0, VTIME 0).
void make_raw(termios* t);
// Applies s.current to the line (TCSANOW: nothing queued is flushed).
// 0 or -1.
int apply_settings(PortState& s);
// What fd is.
LineKind line_kind(int fd);
bool is_socket(int fd);

// --- port_transfer.cpp -----------------------------------------------------
// Moves bytes between the rings and the descriptors without waiting and
// refreshes modem_status. Calls in quick succession (within a millisecond,
// like a UART's receive time-out) look at the line once, unless bytes were
// queued since or `force` is set (after a sleep).
void port_pump(AsyncPort* port, bool force = false);
// Refreshes modem_status from the line (rate-limited DCD read).
void port_refresh_status(AsyncPort* port, int64_t now_us, bool force);
// Bytes the kernel still holds for the line (measured or modelled).
int port_kernel_held(PortState& s, int64_t now_us);
// Kernel allowance in bytes.
int port_allowance(const PortState& s);
// Lets the rings and kernel drain to the line (port_close), bounded.
void port_drain_for_close(AsyncPort* port);
