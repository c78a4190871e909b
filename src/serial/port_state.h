#pragma once
// Private to src/serial: the state behind an AsyncPort and the pieces the
// port's files share. Nothing outside src/serial includes this.
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serial/byte_ring.h"
#include "serial/port.h"
#include "serial/telnet_codec.h"

// What the descriptor is, which decides how carrier and the output queue
// are read.
enum class LineKind : uint8_t {
    serial,  // a tty with modem lines (TIOCMGET works): DCD, TIOCOUTQ
    pty,     // a pseudo-terminal: no modem lines, output queue not visible
    pipe,    // a pipe or FIFO: not paced, its own size bounds the lead
    socket,  // a stream socket (socketpair, TCP): SIOCOUTQNSD, SIOCOUTQ
    other,   // file, anything else: not paced
};

// How fast output may go to the kernel (port_pacing.cpp).
struct Pacing {
    LineKind kind = LineKind::other;
    double nominal_cps = 0;  // characters per second at the line rate (8N1)

    // A visible queue (serial, socket): what the kernel held at the
    // last look, and what was written since; their sum bounds what it holds.
    unsigned long queue_request = 0;  // the ioctl that reads it
    int held_seen = 0;
    int64_t written_since_seen = 0;
    int sample_held = 0;  // the queue and the writes since, at the start of the drain sample
    int64_t sample_us = 0;
    int64_t sample_written = 0;
    double drain_cps = 0;         // measured; 0 until known
    bool ramping = false;         // not timed yet, or the last look found the queue empty: the rate may be higher
    double busy_bytes = 0;        // drain measured over busy time only
    bool averaged = false;        // a serial port: the drain is the average over pressed time
    bool sample_pressed = false;  // output waited at the start of the sample
    double busy_us = 0;

    // An unseen queue (pty): the drain rate is found from back-pressure,
    // the intervals between two refusals of the kernel, during which it
    // took exactly what the line drained.
    double rate_cps = 0;    // 0: not measured yet, the kernel alone bounds the lead
    double model_held = 0;  // bytes the line has not taken yet, by the model
    int64_t model_us = 0;
    double full_bytes = 0;  // what the kernel holds when it refuses
    int64_t last_write_us = 0;
    int64_t fill_start_us = 0;  // first write after the line was idle
    int64_t written_in_fill = 0;
    bool measured_full = false;
    double first_fill = 0;      // taken before the first refusal: at least what it holds
    int64_t first_fill_us = 0;  // and how long that took
    int64_t refused_us = 0;     // 0: no refusal since the last flush
    int64_t accepted_since_refusal = 0;
    bool pressing = false;       // output has waited for the kernel since its last refusal
    int64_t empty_since_us = 0;  // the transmit ring ran empty then (0: it holds bytes)
    int refusals = 0;            // since the last flush or the start of a measurement
    bool measuring = false;      // a refusal while pacing: measuring afresh, the model aside
    bool pinned = false;         // the rate is the port rate, not a measurement
    int64_t grown_us = 0;        // the rate last crept up then
    double pressed_bytes = 0;    // all intervals that count, summed
    double pressed_us = 0;

    // A serial line at the far end of a socket (port_pacing_far.cpp): what
    // it has not carried yet, by its rate, wherever those bytes wait.
    double far_cps = 0;  // 0: no such line
    double far_held = 0;
    int64_t far_us = 0;
};

// A telnet line's own state (port_telnet.cpp).
struct TelnetLine {
    TelnetCodec codec;
    std::vector<uint8_t> wire;  // encoded data the socket has not taken yet, from wire_sent on
    size_t wire_sent = 0;
    std::vector<uint8_t> scratch;
    bool com_port = false;   // RFC 2217 is on
    bool watch_dcd = false;  // the remote DCD is the carrier (not --local)
};

struct PortState {
    ByteRing rx;
    ByteRing tx;
    int rx_size = 2048;
    int tx_size = 4096;
    int lead_limit = 0;  // port_set_lead_limit

    bool open = false;
    bool on_stdio = false;   // device "-": read fd 0, write fd 1
    bool on_tcp = false;     // "tcp:..." or "telnet:..."
    bool on_telnet = false;  // "telnet:...": telnet on the connection
    TelnetLine telnet;
    std::string device;          // as given, for messages
    std::string listen_port;     // a listening line, while it may listen again
    std::string listen_address;  // "" for every address
    int64_t listen_until_us = 0;
    int64_t line_bytes_in = 0;  // bytes the connection has brought, commands included
    unsigned open_options = 0;
    int32_t far_line_bps = 0;  // a serial line at the far end of the connection sets the pace
    int in_fd = -1;
    int out_fd = -1;
    LineKind kind = LineKind::other;
    bool out_is_socket = false;  // send() with MSG_DONTWAIT
    bool in_is_socket = false;
    bool out_blocking = false;  // descriptor without O_NONBLOCK (fd 1 of "-"): poll before writing
    bool in_blocking = false;   // the same for reading (fd 0 of "-")
    bool in_tty = false;        // fd in_fd is a terminal (tcflush input)
    bool modem_lines = false;   // carrier from DCD
    bool locked = false;

    // Settings to put back at close.
    bool restore_in_termios = false;
    termios original_in{};
    int32_t original_other_rate = 0;   // the rate of an original_in given in bits per second, else 0
    bool restore_out_termios = false;  // "-" with fd 1 a different terminal
    termios original_out{};
    int original_in_flags = -1;
    int original_out_flags = -1;
    termios current{};  // what the line runs with (the device, or fd 0)

    // Carrier.
    bool hung_up = false;       // EOF, EIO, POLLHUP/POLLERR: sticky
    bool carrier_lost = false;  // sticky
    bool input_ended = false;   // nothing more can be read
    int64_t next_modem_check_us = 0;
    int64_t next_hangup_check_us = 0;
    uint8_t modem_bits = 0;  // CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80 as last read

    int32_t bits_per_second = 0;
    Pacing pacing;
    bool kernel_full = false;    // the kernel took no more: wait for POLLOUT
    int64_t kernel_full_us = 0;  // when it last refused
    int64_t last_transfer_us = -1000000;
    bool tx_dirty = false;  // bytes queued since the last transfer
    bool wrote = false;     // the port has handed bytes to the kernel since it opened

    // A pty's queue as the line rate drains it (port_unsent.cpp).
    double unseen_held = 0;
    int64_t unseen_us = 0;
};

// Microseconds of CLOCK_MONOTONIC.
int64_t port_clock_us();

// --- line_settings.cpp -----------------------------------------------------
// The termios speed of a rate, LINE_RATE_OTHER for one between the table's
// rows (set with line_set_rate), or 0 outside 50 to 4000000.
speed_t line_speed_of(int32_t bits_per_second);
// Raw 8-bit transparency on `t`: no echo, no signals, no translation, no
// XON/XOFF, reads that never block (VMIN 0, VTIME 0).
void make_raw(termios* t);
// Applies s.current to the line (TCSANOW: nothing queued is flushed).
// 0 or -1.
int apply_settings(PortState& s);
// What fd is.
LineKind line_kind(int fd);
bool is_socket(int fd);

// --- port_tcp.cpp ----------------------------------------------------------
// True for a device text of the TCP line ("tcp:..." or "telnet:...").
bool is_tcp_device(const char* device);
// Connects ("tcp:HOST:PORT") or listens for one connection ("tcp::PORT",
// "tcp::PORT@ADDRESS"), the same with "telnet:" and its negotiation; the
// reason of a failure goes to standard error. 0 or -1.
int open_tcp(PortState& s, const char* device, int32_t bits_per_second, unsigned options);
// A listening line whose connection ended before its first byte: listens
// again for what is left of its 60 s (blocking, waking for a termination).
// True when a new connection took its place.
bool tcp_listen_again(PortState& s);

// --- port_telnet.cpp -------------------------------------------------------
// Negotiates telnet on the connection just made (at most 10 s, RFC 2217
// when the server takes it). 0 open; 1 the connection ended before its
// first byte; -1 failed, said why on standard error.
int telnet_open(PortState& s, int32_t bits_per_second, unsigned options);
// The line's read and write for a telnet line: data bytes only, as
// recv()/send() would return them (-1 with EAGAIN when only commands came
// or the socket takes nothing more).
ssize_t telnet_read(PortState& s, uint8_t* to, int n);
ssize_t telnet_write(PortState& s, const uint8_t* from, int n);
// Sends what the socket refused before and what the codec has to say:
// 0 all sent, 1 some still waits for room, -1 the connection is gone.
int telnet_push(PortState& s);
// Bytes the socket has not taken yet (they count as queued).
int telnet_waiting(const PortState& s);
// A flush: the encoded data not yet sent is dropped and, with RFC 2217,
// the server purges its buffers (`what`: COM_PURGE_TO_SEND or
// COM_PURGE_RECEIVED).
void telnet_purge(PortState& s, uint8_t what);
// DTR through RFC 2217 (nothing without it).
void telnet_set_dtr(PortState& s, bool on);

// --- port_pacing_far.cpp ---------------------------------------------------
// The far serial line of a socket (s.far_line_bps): the lead is kept within
// about 1 s of its line time beyond what it can have carried. Room is
// INT_MAX and due 0 where there is no such line.
void pacing_far_start(PortState& s, int64_t now_us);
int pacing_far_room(PortState& s, int64_t now_us);
void pacing_far_wrote(PortState& s, int n, int64_t now_us);
int64_t pacing_far_due_us(PortState& s, int64_t now_us);
// The far end dropped what it held (an RFC 2217 purge).
void pacing_far_purged(PortState& s, int64_t now_us);
// When the far line will have carried everything written; 0 when it has.
int64_t pacing_far_empty_us(PortState& s, int64_t now_us);

// --- port_pacing.cpp -------------------------------------------------------
void pacing_start(PortState& s, int32_t bits_per_second, int64_t now_us);
// Bytes the kernel may be given now; 0 while the queue is above its
// low-water mark and the backlog does not fit whole.
int pacing_room(PortState& s, int64_t now_us);
// The kernel took `n` bytes; `refused`: it took less than it was offered.
void pacing_wrote(PortState& s, int n, bool refused, int64_t now_us);
// When the queue reaches its low-water mark; 0 when only the kernel (a
// POLLOUT) or nothing can say.
int64_t pacing_due_us(PortState& s, int64_t now_us);
// The kernel's queue was discarded (TCOFLUSH).
void pacing_flushed(PortState& s, int64_t now_us);
// Bytes the kernel holds, where it shows them (serial, socket); 0
// elsewhere.
int pacing_kernel_held(PortState& s, int64_t now_us);
// What the transmit ring may hold: its own size, and on a socket whose line
// is fast (no serial line at its far end) up to what the kernel's queue
// may (50 ms of the line, 1 MB or a quarter of the lead limit at most)
// within the ring's capacity, so that one send carries many blocks; and
// what it may take now.
int pacing_ring_limit(const PortState& s);
int pacing_ring_room(const PortState& s);
// The ring is beyond its own size and holds less than a quarter of what
// it may: output waits for company (the next look at the line, a wait or
// a flush) rather than going out block by block.
bool pacing_gathers(const PortState& s);
// Characters per second the line is taken to drain at.
double pacing_line_cps(const PortState& s);

// --- port_unsent.cpp -------------------------------------------------------
// The kernel took `n` bytes / discarded its queue: the model of a queue it
// does not show follows.
void unsent_wrote(PortState& s, int n, int64_t now_us);
void unsent_flushed(PortState& s, int64_t now_us);

// --- port_transfer.cpp -----------------------------------------------------
// Moves bytes between the rings and the descriptors without waiting and
// refreshes modem_status. Calls in quick succession (within a millisecond,
// like a UART's receive time-out) look at the line once, unless bytes were
// queued since or `force` is set (after a sleep).
// take_rx false: the caller reads the kernel's input itself.
void port_pump(AsyncPort* port, bool force = false, bool take_rx = true);
// Refreshes modem_status from the line (rate-limited DCD read).
void port_refresh_status(AsyncPort* port, int64_t now_us, bool force);
// Lets the rings and kernel drain to the line (port_close), bounded.
void port_drain_for_close(AsyncPort* port);
// Reads what the kernel has received straight into `to`, at most `n` bytes,
// without waiting; 0 when nothing waits (or the line has ended).
int port_read_direct(AsyncPort* port, uint8_t* to, int n);
