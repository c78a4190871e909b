#pragma once
// Private to src/serial: the state behind an AsyncPort, made of the records
// of the rooms that own them (the pacing's, the line's description and its
// settings have headers of their own). Each record is written by its owner,
// named beside it, and read by the rest. Nothing outside src/serial
// includes this.
#include <cstdint>
#include <string>
#include <vector>

#include "serial/byte_ring.h"
#include "serial/line.h"
#include "serial/line_settings.h"
#include "serial/port_pacing.h"
#include "serial/telnet_codec.h"

// The line's descriptors and what reading and writing them found
// (port_io.cpp; the descriptors from port_open.cpp and port_tcp.cpp; a
// hang-up that a poll, a write or a modem-line read finds is noted through
// line_hang_up).
struct LineIo {
    int in_fd = -1;
    int out_fd = -1;
    bool hung_up = false;      // EOF, EIO, POLLHUP/POLLERR: sticky
    bool input_ended = false;  // nothing more can be read
    int64_t bytes_in = 0;      // bytes a connection has brought, commands included
    int64_t next_hangup_check_us = 0;
};

// The line has gone (input_too: and nothing more can be read).
inline void line_hang_up(LineIo& io, bool input_too) {
    io.hung_up = true;
    if (input_too) io.input_ended = true;
}
// A new connection in place of the old one.
inline void line_take_connection(LineIo& io, int fd) {
    io = LineIo{};
    io.in_fd = io.out_fd = fd;
}

// Moving bytes (port_move.cpp).
struct Output {
    bool kernel_full = false;    // the kernel took no more: wait for POLLOUT
    int64_t kernel_full_us = 0;  // when it last refused
    int64_t last_look_us = -1000000;
    bool tx_dirty = false;  // bytes queued since the last look
    bool wrote = false;     // the port has handed bytes to the kernel since it opened
};

// Carrier (port_carrier.cpp).
struct Carrier {
    bool lost = false;  // sticky
    int64_t next_modem_check_us = 0;
    uint8_t modem_bits = 0;  // CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80 as last read
};

// The TCP line (port_tcp.cpp).
struct TcpLine {
    std::string device;          // as given, for messages
    std::string listen_port;     // a listening line, while it may listen again
    std::string listen_address;  // "" for every address
    int64_t listen_until_us = 0;
};

// A telnet line (port_telnet.cpp).
struct TelnetLine {
    TelnetCodec codec;
    std::vector<uint8_t> wire;  // encoded data the socket has not taken yet, from wire_sent on
    size_t wire_sent = 0;
    std::vector<uint8_t> scratch;
    bool com_port = false;   // RFC 2217 is on
    bool watch_dcd = false;  // the remote DCD is the carrier (not --local)
    bool dcd_lost = false;   // and the server has reported it low: sticky
    bool gone = false;       // a send found the connection gone
};

struct PortState {
    // Set before the open (port_set_buffers, port_set_lead_limit) and kept
    // across opens: port_open.cpp.
    int rx_size = 2048;
    int tx_size = 4096;
    int lead_limit = 0;

    bool open = false;  // port_open.cpp
    unsigned options = 0;
    ByteRing rx;            // filled by port_move.cpp, emptied by port_rings.cpp
    ByteRing tx;            // filled by port_rings.cpp, emptied by port_move.cpp
    LineDescription line;   // line_describe.cpp, at the open (port_open.cpp, port_tcp.cpp)
    LineSettings settings;  // port_open.cpp
    LineIo io;              // port_io.cpp (see above)
    Carrier carrier;        // port_carrier.cpp
    Output out;             // port_move.cpp (output_room, output_flushed from the waits and flushes)
    Pacing pacing;          // port_pacing.cpp
    TcpLine tcp;            // port_tcp.cpp
    TelnetLine telnet;      // port_telnet.cpp
};
