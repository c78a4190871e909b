// A line the program has given up: lost from now on, like a hang-up.
#include "serial/port.h"
#include "serial/port_carrier.h"
#include "serial/port_state.h"

void port_give_up(AsyncPort* port) {
    PortState* s = port->state;
    port->modem_status &= uint8_t(~PORT_CARRIER);
    if (s) carrier_give_up(s->carrier);  // sticky: every later refresh keeps it
}
