#pragma once
// Private to src/serial: moving bytes between the rings and the line (the
// record Output, port_state.h).
#include <cstdint>

struct AsyncPort;
struct Output;

// Moves bytes between the rings and the descriptors without waiting and
// refreshes modem_status. Calls in quick succession (within a millisecond,
// like a UART's receive time-out) look at the line once, unless bytes were
// queued since or `force` is set (after a sleep).
// take_rx false: the caller reads the kernel's input itself.
void port_pump(AsyncPort* port, bool force = false, bool take_rx = true);
// Reads what the kernel has received straight into `to`, at most `n` bytes,
// without waiting; 0 when nothing waits (or the line has ended).
int port_read_direct(AsyncPort* port, uint8_t* to, int n);
// `length` bytes were queued: they go to the kernel now, or with what
// follows them (see port_move.cpp).
void port_queued(AsyncPort* port, int length);
// The ring was discarded.
void output_flushed(Output& out);
// The kernel takes more (poll() said so, or its queue was discarded).
void output_room(Output& out);
