#pragma once
// Private to src/serial: reading and writing the line's descriptors, and
// what that finds (the record LineIo, port_state.h).
#include <sys/types.h>

#include <cstdint>

struct PortState;

// One read of at most n bytes into `to`, and of at most spill_n more into
// `spill`, without waiting; 0 when nothing waits (or the line has ended).
// The kernel keeps what is not asked for: nothing is lost.
int line_read_some(PortState& s, uint8_t* to, int n, uint8_t* spill = nullptr, int spill_n = 0);
// One write; as write(): -1 with errno (EAGAIN: no room).
ssize_t line_write_some(PortState& s, const uint8_t* from, int n);
// Whether a blocking input can be read without blocking; notes a hang-up.
bool line_input_ready(PortState& s);
// What poll() said of the input: a hang-up, noted.
void line_note_poll(PortState& s, short revents);
