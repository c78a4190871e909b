// The line's settings put back from a signal handler, when the normal
// shut-down could not finish in time.
#include "serial/port.h"
#include "serial/port_state.h"

void port_restore_in_emergency(AsyncPort* port) {
    const PortState* s = port->state;
    if (!s || !s->open) return;
    // Only async-signal-safe calls; nothing is drained, freed or unlocked
    // (the lock ends with the process).
    restore_settings(s->settings, s->io.in_fd, s->io.out_fd);
}
