// The drain at the close: queued bytes reach the line while the carrier is
// up, bounded by the time they need at the line rate plus one second. Only
// a serial port's kernel queue dies with the settings (and its UART's FIFO
// after it); a pty's, a pipe's or a socket's keeps its bytes for the other
// end after the close, but a serial line behind a socket still has to
// carry what it holds.
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>

#include "serial/port.h"
#include "serial/port_carrier.h"
#include "serial/port_clock.h"
#include "serial/port_move.h"
#include "serial/port_state.h"
#include "serial/port_wait.h"

namespace {

// TIOCOUTQ leaves out the UART's own FIFO: let its last bytes go out before
// the rate changes back (at most 64 characters).
void drain_fifo(const PortState& s, int64_t end) {
    const int64_t char_us = int64_t(1e6 / s.pacing.nominal_cps);
    const int64_t fifo_end = std::min(end, port_clock_us() + 64 * char_us);
    while (port_clock_us() < fifo_end) {
        unsigned lsr = 0;
        if (ioctl(s.io.out_fd, TIOCSERGETLSR, &lsr) != 0) {
            sleep_until(std::min(fifo_end, port_clock_us() + 16 * char_us));
            break;
        }
        if (lsr & TIOCSER_TEMT) break;
        sleep_until(std::min(fifo_end, port_clock_us() + 2 * char_us + 1000));
    }
}

}  // namespace

void port_drain_for_close(AsyncPort* port) {
    PortState& s = *port->state;
    port_pump(port, true);
    if (!carrier_up(port)) return;
    const bool kernel_counts = s.line.kernel_queue_dies;
    const int64_t start = port_clock_us();
    const int held = kernel_counts ? pacing_unsent(s.pacing, start) : 0;
    const double need_s = double(s.tx.count + held) / s.pacing.nominal_cps + 1.0;
    const int64_t end = start + int64_t(need_s * 1e6);
    for (;;) {
        const int64_t now = port_clock_us();
        const int still = kernel_counts ? pacing_unsent(s.pacing, now) : 0;
        if (s.tx.count == 0 && still == 0) break;
        if (!carrier_up(port) || now >= end) return;
        if (s.tx.count == 0) {
            // Only the kernel holds bytes: wake when they should be out.
            const int64_t due = now + std::max<int64_t>(1000, int64_t(double(still) * 1e6 / pacing_line_cps(s.pacing)));
            sleep_on_line(s, std::min(end, std::min(due, now + 100000)), false, true);
        } else {
            sleep_on_line(s, end, false, true);
        }
        port_pump(port, true);
    }
    if (kernel_counts) return drain_fifo(s, end);
    // A serial line behind a socket: what it has not carried yet is still
    // on its way, and the connection's end may cut it off.
    const int64_t far_empty = pacing_far_empty_us(s.pacing, port_clock_us());
    while (carrier_up(port) && far_empty > 0 && port_clock_us() < std::min(far_empty, end))
        sleep_until(std::min(far_empty, end));
}
