#pragma once
// Private to src/serial: the line's descriptors and what reading and
// writing them found (LineIo, owned by port_io.cpp; the connection code
// sets the descriptors).
#include <sys/types.h>

#include <cstdint>

struct PortState;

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
