#pragma once
// Private to src/serial: the TCP line (the record TcpLine, port_state.h):
// connecting, listening, and listening again.
#include <cstdint>

struct PortState;

// Connects ("tcp:HOST:PORT") or listens for one connection ("tcp::PORT",
// "tcp::PORT@ADDRESS"), the same with "telnet:" and its negotiation, and
// describes the line it made; the reason of a failure goes to standard
// error. 0 or -1.
int open_tcp(PortState& s, const char* device, int32_t bits_per_second, unsigned options);
// A listening line whose connection ended before its first byte: listens
// again for what is left of its 60 s (blocking, waking for a termination),
// and describes the new line and starts its pacing afresh. True when a new
// connection took its place.
bool tcp_listen_again(PortState& s);
