// What the line has not carried yet, for the progress count: the transmit
// ring, and of what the kernel took what the pacing's model says is still
// on its way (port_pacing.cpp), the figure the pacing itself goes by.
#include "serial/port.h"
#include "serial/port_clock.h"
#include "serial/port_move.h"
#include "serial/port_state.h"

int port_unsent(AsyncPort* port) {
    PortState* s = port->state;
    if (!s || !s->open) return 0;
    port_pump(port);
    if (s->io.hung_up) return s->tx.count;  // what the kernel held is gone with the line
    return s->tx.count + pacing_unsent(s->pacing, port_clock_us());
}
