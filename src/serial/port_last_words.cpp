// The last bytes of a run that a termination request ends. The line reads
// as lost from the request on, so that every loop unwinds, but it is still
// there: these go straight to the kernel, within a bound.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "serial/port.h"
#include "serial/port_clock.h"
#include "serial/port_state.h"

namespace {
constexpr int64_t LAST_WORDS_US = 500000;  // well within the 2 s a termination allows
}  // namespace

void port_send_last(AsyncPort* port, const uint8_t* bytes, int count) {
    PortState* s = port->state;
    if (!s || !s->open || s->io.hung_up) return;
    s->tx.clear();  // what is still queued would only hold them up
    const int64_t end = port_clock_us() + LAST_WORDS_US;
    int done = 0;
    while (done < count) {
        const int64_t left = end - port_clock_us();
        if (left <= 0) return;
        // poll() itself, not io_poll(): that one returns at once once a
        // termination has been requested.
        pollfd p{s->io.out_fd, POLLOUT, 0};
        if (poll(&p, 1, int((left + 999) / 1000)) <= 0) continue;  // a signal or the bound: looked at above
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        const ssize_t put = s->line.out_socket
                                ? send(s->io.out_fd, bytes + done, size_t(count - done), MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write(s->io.out_fd, bytes + done, size_t(count - done));
        if (put > 0) {
            done += int(put);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return;
        }
    }
    if (!s->line.kernel_queue_dies) return;
    // A serial port's queue does not outlive the settings put back at the
    // close: let it go out first.
    for (;;) {
        int held = 0;
        if (ioctl(s->io.out_fd, TIOCOUTQ, &held) != 0 || held == 0) return;
        const int64_t left = end - port_clock_us();
        if (left <= 0) return;
        poll(nullptr, 0, int(std::min<int64_t>(5, (left + 999) / 1000)));
    }
}
