// The line's settings put back from a signal handler, when the normal
// shut-down could not finish in time.
#include <fcntl.h>
#include <termios.h>

#include "serial/line_rate.h"
#include "serial/port.h"
#include "serial/port_state.h"

void port_restore_in_emergency(AsyncPort* port) {
    const PortState* s = port->state;
    if (!s || !s->open) return;
    // Only async-signal-safe calls; nothing is drained, freed or unlocked
    // (the lock ends with the process).
    if (s->restore_in_termios) {
        tcsetattr(s->in_fd, TCSANOW, &s->original_in);
        if (s->original_other_rate > 0) line_set_rate(s->in_fd, s->original_other_rate);
    }
    if (s->restore_out_termios) tcsetattr(s->out_fd, TCSANOW, &s->original_out);
    if (s->on_stdio) {
        if (s->original_in_flags >= 0) fcntl(0, F_SETFL, s->original_in_flags);
        if (s->original_out_flags >= 0) fcntl(1, F_SETFL, s->original_out_flags);
    }
}
