// The ring operations. Each one first moves bytes between the rings and the
// line, so that queued bytes flow on every call.
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>

#include "serial/port.h"
#include "serial/port_clock.h"
#include "serial/port_move.h"
#include "serial/port_state.h"
#include "serial/port_telnet.h"

namespace {
// The open port's state after a pump; nullptr when not open.
PortState* pumped(AsyncPort* port) {
    port_pump(port);
    PortState* s = port->state;
    return (s && s->open) ? s : nullptr;
}
}  // namespace

int port_put_byte(AsyncPort* port, uint8_t byte) { return port_put_block(port, &byte, 1); }

int port_put_block(AsyncPort* port, const uint8_t* bytes, int length) {
    PortState* s = pumped(port);
    if (!s || length < 0 || length > pacing_ring_room(s->pacing, s->tx, s->tx_size)) return -1;
    s->tx.append(bytes, length);
    const int free_space = pacing_ring_room(s->pacing, s->tx, s->tx_size);
    port_queued(port, length);
    return free_space;
}

int port_get_byte(AsyncPort* port) {
    PortState* s = pumped(port);
    if (!s || s->rx.count == 0) return PORT_NONE_WAITING;
    uint8_t byte = 0;
    s->rx.take(&byte, 1);
    return byte;
}

int port_get_block(AsyncPort* port, uint8_t* destination, int maximum) {
    PortState* s = port->state;
    if (!s || !s->open || maximum <= 0) {
        port_pump(port);
        return 0;
    }
    // The ring's bytes are older than the kernel's, and the kernel's go
    // straight to the caller: a look at the line first would only move
    // some of them through the ring.
    port_pump(port, false, false);
    int moved = s->rx.take(destination, maximum);
    // The rest straight from the kernel, in as few reads as it allows: a
    // block need not pass through the ring 2048 bytes at a time. A read
    // that comes back short has taken all there was.
    while (moved < maximum) {
        const int want = maximum - moved;
        const int got = port_read_direct(port, destination + moved, want);
        if (got <= 0) break;
        moved += got;
        if (got < want) break;
    }
    return moved;
}

int port_peek(AsyncPort* port, int n) {
    PortState* s = pumped(port);
    if (!s || n < 0 || n >= s->rx.count) return -1;
    return s->rx.at(n);
}

int port_rx_count(AsyncPort* port) {
    PortState* s = pumped(port);
    return s ? s->rx.count : 0;
}

int port_tx_count(AsyncPort* port) {
    PortState* s = pumped(port);
    return s ? s->tx.count : 0;
}

int port_input_buffer(AsyncPort* port) {
    const PortState* s = port->state;
    if (!s || !s->open) return 0;
    int size = 0;
    socklen_t length = sizeof size;
    if (s->line.in_socket && getsockopt(s->io.in_fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0) return size;
    size = fcntl(s->io.in_fd, F_GETPIPE_SZ);
    return size > 0 ? size : 4096;  // a terminal's line discipline
}

int port_tx_free(AsyncPort* port) {
    PortState* s = pumped(port);
    return s ? pacing_ring_room(s->pacing, s->tx, s->tx_size) : 0;
}

void port_flush_rx(AsyncPort* port) {
    PortState* s = pumped(port);
    if (!s) return;
    // What the kernel has received is waiting too.
    if (s->line.in_terminal) tcflush(s->io.in_fd, TCIFLUSH);
    if (s->line.origin == LineOrigin::telnet) telnet_purge(*s, COM_PURGE_RECEIVED);
    s->rx.clear();
}

void port_flush_tx(AsyncPort* port) {
    PortState* s = port->state;
    if (s && s->open) {
        // Nothing that has not reached the line goes out any more: neither
        // the ring nor what the kernel holds, where a terminal lets it go
        // (a pty keeps what its other side has already taken in, up to
        // about 4 KB), nor what a serial server holds (PURGE-DATA). What
        // the kernel of a line this port has not yet written to holds is
        // another program's, and stays.
        s->tx.clear();
        output_flushed(s->out);
        if (s->out.wrote && s->line.origin == LineOrigin::telnet) telnet_purge(*s, COM_PURGE_TO_SEND);
        if (s->out.wrote && s->line.out_terminal) {
            tcflush(s->io.out_fd, TCOFLUSH);
            output_room(s->out);
            pacing_flushed(s->pacing, s->tx.count, port_clock_us());
        }
    }
    port_pump(port, true);
}
