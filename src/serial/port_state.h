#pragma once
// Private to src/serial: the state behind an AsyncPort, made of the records
// of the rooms that own them. Each record is written by its owner (named
// beside it) and read by the rest. Nothing outside src/serial includes
// this.
#include "serial/byte_ring.h"
#include "serial/line.h"
#include "serial/line_settings.h"
#include "serial/port_carrier.h"
#include "serial/port_io.h"
#include "serial/port_move.h"
#include "serial/port_pacing.h"
#include "serial/port_tcp.h"
#include "serial/port_telnet.h"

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
    LineIo io;              // port_io.cpp; descriptors from port_open.cpp, port_tcp.cpp
    Carrier carrier;        // port_carrier.cpp
    Output out;             // port_move.cpp
    Pacing pacing;          // port_pacing.cpp
    TcpLine tcp;            // port_tcp.cpp
    TelnetLine telnet;      // port_telnet.cpp
};
