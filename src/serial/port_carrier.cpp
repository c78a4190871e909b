// What carrier means on each kind of line: DCD on a serial port (read with
// TIOCMGET, rate-limited), the server's report of DCD through RFC 2217, and
// elsewhere the line itself (a hang-up, the connection's end). A requested
// termination reads as carrier lost too. Once lost it stays lost.
#include "serial/port_carrier.h"

#include <sys/ioctl.h>

#include "serial/port.h"
#include "serial/port_state.h"
#include "serial/port_telnet.h"
#include "system/signals.h"

namespace {

constexpr int64_t MODEM_CHECK_US = 20000;  // DCD read by port calls at most this often

void read_modem_lines(PortState& s, int64_t now) {
    int lines = 0;
    if (ioctl(s.io.in_fd, TIOCMGET, &lines) == 0) {
        s.carrier.modem_bits = uint8_t(((lines & TIOCM_CTS) ? 0x10 : 0) | ((lines & TIOCM_DSR) ? 0x20 : 0) |
                                       ((lines & TIOCM_RNG) ? 0x40 : 0) | ((lines & TIOCM_CAR) ? 0x80 : 0));
        if (!(lines & TIOCM_CAR)) s.carrier.lost = true;
    } else {
        line_hang_up(s.io, false);  // the device went away
    }
    s.carrier.next_modem_check_us = now + MODEM_CHECK_US;
}

}  // namespace

bool carrier_up(const AsyncPort* port) { return (port->modem_status & PORT_CARRIER) != 0; }

void carrier_give_up(Carrier& c) { c.lost = true; }

void port_refresh_status(AsyncPort* port, int64_t now, bool force) {
    PortState* s = port->state;
    if (!s || !s->open) {
        port->modem_status = 0;
        return;
    }
    Carrier& c = s->carrier;
    if (s->line.modem_lines && !c.lost && (force || now >= c.next_modem_check_us)) read_modem_lines(*s, now);
    if (telnet_dcd_lost(s->telnet)) c.lost = true;
    if (s->io.hung_up || signal_terminate_requested()) c.lost = true;
    // A line without modem signals shows CTS, DSR and carrier up.
    uint8_t status = s->line.modem_lines ? c.modem_bits : uint8_t(0xB0);
    if (c.lost) status &= uint8_t(~PORT_CARRIER);
    port->modem_status = status;
}
