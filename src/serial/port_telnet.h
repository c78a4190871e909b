#pragma once
// Private to src/serial: a telnet line (the record TelnetLine,
// port_state.h): the negotiation, its read and write.
#include <sys/types.h>

#include <cstdint>

struct PortState;
struct TelnetLine;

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
// The server has reported DCD low, and it is the carrier.
bool telnet_dcd_lost(const TelnetLine& t);
// A send of the telnet line's own found the connection gone.
bool telnet_gone(const TelnetLine& t);
