#pragma once
// Private to src/serial: what the line is, decided once at the open
// (line_describe.cpp) into a LineDescription that the rest asks. No other
// file looks at the descriptor to find out what it is.
#include <cstdint>

// What the output descriptor is, which decides how carrier and the output
// queue are read.
enum class LineKind : uint8_t {
    serial,  // a tty with modem lines (TIOCMGET works): DCD, TIOCOUTQ
    pty,     // a pseudo-terminal: no modem lines, output queue not visible
    pipe,    // a pipe or FIFO: not paced, its own size bounds the lead
    socket,  // a stream socket (socketpair, TCP): SIOCOUTQNSD, SIOCOUTQ
    other,   // file, anything else: not paced
};

// How the line was named.
enum class LineOrigin : uint8_t {
    device,  // a path: opened, locked and set by the port
    stdio,   // "-": the host's descriptors 0 and 1, used as they are
    tcp,     // "tcp:...": a connection
    telnet,  // "telnet:...": a connection with telnet on it
};

// Which model paces the output (port_pacing.cpp).
enum class PacingModel : uint8_t {
    none,   // a pipe, a file: the kernel alone bounds the lead
    queue,  // the kernel shows its queue: a serial port, a socket
    pty,    // it does not: a pty (port_pacing_pty.cpp)
};

// How a visible queue's drain rate is measured.
enum class QueueDrain : uint8_t {
    bursts,   // a socket: busy intervals, and a floor where the queue ran out
    average,  // a serial port: the average over a stretch in which output waited
};

struct LineDescription {
    LineKind kind = LineKind::other;
    LineOrigin origin = LineOrigin::device;
    int32_t bits_per_second = 0;
    bool local = false;              // PORT_LOCAL: no modem signals
    bool modem_lines = false;        // DCD is the carrier and RTS/CTS may pace (not with PORT_LOCAL)
    bool dtr = false;                // a serial device the port opened: DTR and RTS are the port's
    bool in_socket = false;          // read with recv(MSG_DONTWAIT)
    bool out_socket = false;         // written with send(MSG_DONTWAIT)
    bool in_blocking = false;        // fd 0 of "-" without O_NONBLOCK: poll before reading
    bool out_blocking = false;       // fd 1 of "-" the same for writing
    bool in_terminal = false;        // input is a terminal: tcflush, a hang-up shows only to poll
    bool out_terminal = false;       // output is a terminal: a flush takes its kernel queue back
    bool stream_rings = false;       // a pipe or a socket: the receive ring holds many blocks
    bool fast_socket = false;        // a socket with no serial line at its far end: its ring grows
    bool tcp_window = false;         // a TCP socket: its receive buffer bounds what the far end sends
    bool kernel_queue_dies = false;  // a serial port's queue dies with the settings at the close
    PacingModel pacing = PacingModel::none;
    unsigned long queue_request = 0;  // the ioctl that reads a visible queue
    QueueDrain queue_drain = QueueDrain::bursts;
    int32_t far_line_bps = 0;  // a serial line at the far end of a socket; 0 none
    int write_chunk = 65536;   // largest single write
};

// The port rate is one a real serial line runs at (the classic rates, up to
// 115200 bit/s): a pty is fed at it from the first byte, and a socket at
// it has a serial line at its far end.
bool line_rate_is_a_real_lines(int32_t bits_per_second);

// The serial line at the far end of a connection, 0 for none: the com port
// that RFC 2217 set (at the rate the server answered, else the one asked),
// or, on a raw or telnet line at a real line's rate, a device server or an
// emulator at that rate. A higher rate is pcord to pcord: the socket alone.
int32_t line_far_bps(bool com_port, uint32_t rate_answered, int32_t bits_per_second);

// What the line of in_fd and out_fd is. far_line_bps: line_far_bps's for a
// connection, else 0.
LineDescription line_describe(LineOrigin origin, int in_fd, int out_fd, int32_t bits_per_second, unsigned options,
                              int32_t far_line_bps);
