#pragma once
// Serial-port service: one open line with a receive ring and a transmit ring.
//
// Principles of operation
//  - The rings live in the program. The kernel's own queues count as the
//    line: bytes move between the rings and the descriptor whenever the
//    program calls any port operation or waits in port_wait(), so queued
//    bytes keep flowing during every wait. Received bytes beyond the ring
//    stay in the kernel; port_get_block() takes them from there straight
//    into the caller's block, and what follows the block into the ring
//    (when it is empty) in the same read. On a pipe or a socket the
//    receive ring holds at least 256 KiB, so that one read takes many
//    blocks.
//  - How much output the kernel may hold depends on what it shows
//    (port_pacing.cpp):
//      serial port   TIOCOUTQ: at most about 50 ms of line time, at the
//                    faster of the port rate and the measured drain rate.
//      socket        what it has not sent yet (SIOCOUTQNSD on TCP; SIOCOUTQ
//                    on a Unix socket, which counts what the peer has not
//                    read): the same. A fast socket's transmit ring grows
//                    to what its queue may hold (256 KiB at most) and a
//                    send carries many blocks. A TCP or
//                    telnet line at a rate of 115200 or less, or one whose
//                    server took RFC 2217, has a serial line at its far end
//                    (a device server, an emulator, a modem) that takes
//                    bytes into buffers nobody can see: every byte written
//                    also counts as queued until that line can have carried
//                    it at its rate, and that queue is kept within about 1 s
//                    of line time (port_pacing_far.cpp). A higher rate
//                    (-L4000000) is pcord to pcord: the socket alone.
//      pty           nothing visible (TIOCOUTQ reads 0). At a port rate up
//                    to 115200 the pty is fed as if it drained at that rate
//                    from the first byte, one second of line time ahead,
//                    topped up when a tenth is left (a pty read at once is
//                    then held to the port rate too: nothing it shows tells
//                    it from a line of that rate). A line slower than that
//                    fills the kernel, and its rate is then measured from
//                    the back-pressure. Above 115200 the port rate is no
//                    ceiling: the kernel takes what it will (a pty refuses
//                    at about 12-20 KB), the drain rate is measured from
//                    that back-pressure, and from then on output is paced
//                    at it, one second ahead. What the kernel took before
//                    stays queued (the model cannot see it drain); a rate
//                    that may be low creeps up until the kernel refuses
//                    again and it is measured afresh.
//      pipe, other   not paced: the pipe's own size bounds the lead.
//    The rest waits in the transmit ring. A paced sender is woken when the
//    queue has run low (a quarter of the allowance, half of the lead), not
//    for every byte the line takes.
//  - port_flush_tx() discards everything that has not reached the line:
//    the transmit ring and what a terminal's kernel queue holds (TCOFLUSH,
//    whether or not the ring held bytes; a pty keeps what its other side
//    has already taken in, up to about 4 KB). So a control sequence that
//    must arrive is never followed by a flush before it has gone. Before
//    the port has written anything the kernel's queue is left alone: it
//    holds another program's bytes. A socket's queue cannot be taken back;
//    on a telnet line with RFC 2217 the server purges its own buffers (and
//    port_flush_rx() its received ones).
//  - modem_status bit 7 is the carrier. Once lost it stays lost.
//      serial port   DCD, read with TIOCMGET (every 20 ms of port calls and
//                    every 100 ms while asleep). CLOCAL is set, so a drop
//                    never hangs up the descriptor and the settings can
//                    still be put back.
//      pty           no modem lines: set until the other side closes (poll
//                    gives POLLHUP; what the kernel still held is gone).
//      pipe, socket  set until end of file on input, or EPIPE/ECONNRESET/
//                    POLLERR on output; input already received is still
//                    read. On a TCP line the connection is the cable: its
//                    end, orderly or reset, is the carrier lost; on a
//                    telnet line with RFC 2217 also the server's report of
//                    DCD low (not with PORT_LOCAL). A listening line whose
//                    connection ends before its first byte listens again
//                    (port calls block meanwhile, within its 60 s).
//      --local       (PORT_LOCAL) DCD is not read and RTS/CTS is off: set
//                    until the line hangs up (EIO, POLLHUP).
//    A requested termination (SIGTERM, SIGINT, SIGHUP) also reads as
//    carrier lost, so that every protocol loop unwinds to the normal
//    shut-down. Bytes already in the receive ring are still returned.
//  - Nothing blocks except port_wait(), port_close() and the opening of a
//    TCP line, which sleep in poll(); none spins. Descriptors the port
//    opened are non-blocking and are read and written without asking
//    poll() first; the host's blocking descriptors of "-" are asked first.
//
// The product links src/serial/*.cpp; scripted tests link a scripted port
// with the same functions.
#include <cstdint>

struct PortState;  // private to the implementation

struct AsyncPort {
    uint8_t modem_status = 0;    // bit 7 (PORT_CARRIER): carrier present
    PortState* state = nullptr;  // owned by the implementation
};

constexpr uint8_t PORT_CARRIER = 0x80;
constexpr int PORT_NONE_WAITING = 0x4000;  // port_get_byte: no byte waits

constexpr int PORT_HANDSHAKE_CTS = 0x10;
constexpr int PORT_HANDSHAKE_DSR = 0x20;
constexpr int PORT_HANDSHAKE_DCD = 0x80;

// port_open options
constexpr unsigned PORT_LOCAL = 1;  // no modem signals: ignore DCD, no RTS/CTS

// port_wait events
constexpr unsigned PORT_WAIT_RX = 1;  // a received byte waits in the ring
constexpr unsigned PORT_WAIT_TX = 2;  // the transmit ring has gained room

// Sizes the rings (before port_open; a pipe's or socket's receive ring is
// made at least 256 KiB). 1 allocated, 0 not.
int port_set_buffers(AsyncPort* port, int rx_size, int tx_size);

// The most the line may hold between the two ends (before port_open; 0, the
// default, for no bound): a sender's block numbers are 8 bits on the wire,
// so a ResendRequest names one block only while fewer than 256 blocks are
// on their way. On a socket the transmit ring and the kernel's queue each
// hold at most a quarter of it, and so does a TCP connection's receive
// buffer, which bounds what the far end can have on its way here; on a
// socket or a pipe the receive ring does too. Other lines hold far less
// anyway. 1 taken, 0 not.
int port_set_lead_limit(AsyncPort* port, int bytes);

// Opens the line. device: a path, "-" for standard input (read) and
// standard output (write), "tcp:HOST:PORT" to connect (HOST a name, an IPv4
// address or an IPv6 one in brackets; 10 s at most) or "tcp::PORT" to
// listen on every address ("tcp::PORT@ADDRESS": on that one, or a name's)
// and take one connection (60 s at most; it says "pcord: waiting for a
// connection on TCP port PORT" on standard error, " at ADDRESS" added).
// "telnet:" in place of "tcp:" is the same with telnet: binary mode both
// ways or no line, and RFC 2217 where the server takes it (the rate, 8N1,
// RTS/CTS unless PORT_LOCAL, DTR on, DCD reported); 10 s more at most.
// A TCP line gets TCP_NODELAY; when it cannot be opened the reason goes to
// standard error. bits_per_second: the rate, from 50 to 4000000 (8N1
// always); one between the rates termios names is given to the driver in
// bits per second, and a rate the driver does not take is a failure with
// the reason on standard error. The device is opened non-blocking,
// locked for exclusive use (flock; held elsewhere = failure) and made raw
// 8N1 at the rate (VMIN 0, VTIME 0, CLOCAL); DTR and RTS go up. With "-" no
// lock is taken, DTR is left alone, the descriptors keep their blocking
// mode, and a terminal on fd 0 is made raw 8-bit for the run at the host's
// speed and flow control (restored by port_close, with both descriptors'
// file status flags). Returns 0 when open; otherwise non-zero (no such
// device, in use, not a terminal, a rate termios cannot name), and the port
// reads as carrier lost (modem_status 0). The rate of a TCP line is only
// the pace of its output (see above).
int port_open(AsyncPort* port, const char* device, int32_t bits_per_second, unsigned options);

// Lets queued bytes reach the line while the carrier is up (bounded by the
// time they need at the line rate plus one second), restores the line's
// original settings and descriptor flags, releases the lock. On a serial
// port that includes the kernel's queue (TIOCOUTQ down to 0, then the
// UART's FIFO); output is never flushed. Nothing on a port that never
// opened; safe to call twice. The rings are freed: set the buffers again
// before another port_open.
void port_close(AsyncPort* port);

// The program gives the line up (nothing has moved for too long): from now
// on it reads as carrier lost, as after a hang-up, and port_close lets
// nothing more drain.
void port_give_up(AsyncPort* port);

// At the end of a run that a termination request cut short (the line reads
// as lost then, but is still up): discards the transmit ring and hands
// `bytes` straight to the kernel, waiting at most half a second in all (a
// serial port's queue included). Nothing after a hang-up.
void port_send_last(AsyncPort* port, const uint8_t* bytes, int count);

// From a signal handler, when the process must end at once: puts the line's
// original settings and descriptor flags back, async-signal-safe calls only
// (no drain, no free). port_close remains the normal way.
void port_restore_in_emergency(AsyncPort* port);

// Free transmit space left after queuing; -1 when full (nothing queued).
// Queued bytes go to the kernel at once as far as the pacing allows; on a
// socket up to 8 bytes put at once wait for the next port call (at most
// about 1 ms while calls go on, at once in port_wait and port_flush_tx), so
// that they share a packet with what follows.
int port_put_byte(AsyncPort* port, uint8_t byte);
// The same for a block: all of it or, with -1, none.
int port_put_block(AsyncPort* port, const uint8_t* bytes, int length);
// Oldest waiting byte (removed) in the low 8 bits; PORT_NONE_WAITING when
// none waits.
int port_get_byte(AsyncPort* port);
// Moves min(waiting, maximum) bytes, the ring's first and then what the
// kernel holds, without waiting; 0 when none.
int port_get_block(AsyncPort* port, uint8_t* destination, int maximum);
// The same, but when none waits it sleeps until some come, the carrier is
// lost or `hundredths` have passed (0 then). What comes is read straight
// into `destination`, not through the ring.
int port_await_block(AsyncPort* port, uint8_t* destination, int maximum, int32_t hundredths);
// n-th waiting byte (0 = oldest), not removed; -1 when fewer than n+1 wait.
int port_peek(AsyncPort* port, int n);
// Bytes waiting in the receive ring.
int port_rx_count(AsyncPort* port);
// Bytes queued in the transmit ring, not yet handed to the line.
int port_tx_count(AsyncPort* port);
// Free space in the transmit ring.
int port_tx_free(AsyncPort* port);
// Bytes queued that the line has not carried yet: the transmit ring and
// what the kernel still holds, as the pacing counts it (TIOCOUTQ on a
// serial port; on a socket what it has not sent, or where a serial line is
// at its far end what that line cannot have carried yet if more; what sits
// in a pipe; on a pty, which shows nothing, what the kernel took less what
// the line drains at the paced rate). 0 on a port that is not open.
int port_unsent(AsyncPort* port);
// Bytes the kernel holds of the line's input while nobody reads it: a
// socket's receive buffer, a pipe's size, 4096 on a terminal; 0 on a port
// that is not open.
int port_input_buffer(AsyncPort* port);
// Discards waiting received bytes, including what the kernel has received.
void port_flush_rx(AsyncPort* port);
// Discards the transmit ring and what a terminal's kernel queue holds of
// this port's output (see above).
void port_flush_tx(AsyncPort* port);
// DTR on or off (no effect on a line without modem signals; through RFC
// 2217 on a telnet line).
void port_set_dtr(AsyncPort* port, bool on);
// Sending pauses while a named line is low; CTS means RTS/CTS hardware flow
// control (off with PORT_LOCAL).
void port_set_handshake(AsyncPort* port, int lines);
// XON/XOFF flags; the program passes 0 (none either way).
void port_set_xon_xoff(AsyncPort* port, int flags);
// Bytes received with a parity or framing error are discarded.
void port_set_drop_bad_bytes(AsyncPort* port, bool on);

// Sleeps until one of the events asked for holds, the carrier is lost, or
// `hundredths` have passed (<= 0: no sleep, only moves bytes). Returns the
// events that hold (0 on time-out or carrier loss). PORT_WAIT_TX holds
// while the transmit ring is not full. With no events asked for it is a
// plain sleep that keeps the rings moving: once the carrier is lost it sleeps
// the whole time, so that a pause after a hang-up does not spin. Works on a
// port that never opened as a plain sleep.
unsigned port_wait(AsyncPort* port, int32_t hundredths, unsigned events);
