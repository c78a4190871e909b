// Opening, configuring and closing the line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "serial/line_rate.h"
#include "serial/port.h"
#include "serial/port_carrier.h"
#include "serial/port_clock.h"
#include "serial/port_move.h"
#include "serial/port_state.h"
#include "serial/port_tcp.h"
#include "serial/port_telnet.h"
#include "serial/port_wait.h"

namespace {

PortState* state_of(AsyncPort* port) {
    if (!port->state) port->state = new (std::nothrow) PortState{};
    return port->state;
}

// A pipe or a socket brings many blocks at a time, and one read takes up to
// this much of them; a terminal gives a few KB a read whatever is asked.
constexpr int STREAM_RX_RING = 256 * 1024;
// A fast socket is given as many at a time (pacing_ring_limit).
constexpr int SOCKET_TX_RING = 256 * 1024;

// A ring enlarged to `size`; the ring asked for does as well, only with
// more system calls.
void enlarge(ByteRing& ring, int size) {
    if (ring.capacity() >= size) return;
    try {
        ring.bytes.assign(size_t(size), 0);
    } catch (const std::bad_alloc&) {
    }
}

bool allocate_rings(PortState& s) {
    try {
        s.rx.bytes.assign(size_t(s.rx_size), 0);
        s.tx.bytes.assign(size_t(s.tx_size), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    s.rx.clear();
    s.tx.clear();
    return true;
}

// Why the line cannot be opened, on standard error (the session's own
// message on standard output says only that it cannot).
void say(const char* device, const char* reason) { std::fprintf(stderr, "pcord: %s: %s\n", device, reason); }

// The device named by a path: its own descriptor, locked, raw 8N1.
int open_device(PortState& s, const char* path, speed_t speed, int32_t bits_per_second) {
    // Non-blocking, so that a missing carrier never holds up the open.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        say(path, std::strerror(errno));
        return -1;
    }
    const char* refused = nullptr;
    if (!isatty(fd))
        refused = "not a serial port or terminal";
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        refused = errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno);
    else if (tcgetattr(fd, &s.settings.original_in) != 0)
        refused = std::strerror(errno);
    if (refused) {
        say(path, refused);
        close(fd);
        return -1;
    }
    s.io.in_fd = s.io.out_fd = fd;
    LineSettings& set = s.settings;
    set.locked = true;
    set.original_in_flags = fcntl(fd, F_GETFL);

    if ((set.original_in.c_cflag & CBAUD) == LINE_RATE_OTHER) set.original_other_rate = line_read_rate(fd);

    set.current = set.original_in;
    make_raw(&set.current);
    // DCD is read with TIOCMGET, not acted on by the kernel: a carrier drop
    // then never hangs up the descriptor, and the settings can be put back.
    set.current.c_cflag |= CLOCAL;
    set.current.c_cflag &= ~tcflag_t(CRTSCTS);
    const bool other_rate = speed == LINE_RATE_OTHER;
    if (!other_rate) {
        cfsetispeed(&set.current, speed);
        cfsetospeed(&set.current, speed);
    }
    set.restore_in = true;
    termios took{};
    bool taken = apply_settings(set, fd) == 0;
    if (taken && other_rate) {
        // Later settings keep the rate: the field says it is given apart.
        taken = line_set_rate(fd, bits_per_second) == 0 && line_read_rate(fd) == bits_per_second &&
                tcgetattr(fd, &set.current) == 0;
    } else if (taken) {
        taken = tcgetattr(fd, &took) == 0 && cfgetospeed(&took) == speed && cfgetispeed(&took) == speed;
    }
    if (!taken) {
        restore_settings(set, fd, fd);
        close(fd);
        s.io.in_fd = s.io.out_fd = -1;
        set.restore_in = set.locked = false;
        char reason[64];
        std::snprintf(reason, sizeof reason, "the line does not take %ld bit/s", long(bits_per_second));
        say(path, reason);
        return -1;
    }
    return 0;
}

// Device "-": the host's descriptors 0 and 1, used as they are except that
// a terminal is made raw 8-bit for the run. No lock, DTR untouched, and the
// descriptors stay blocking: the open files are shared with the host.
int open_stdio(PortState& s) {
    LineSettings& set = s.settings;
    s.io.in_fd = 0;
    s.io.out_fd = 1;
    set.restore_flags = true;
    set.original_in_flags = fcntl(0, F_GETFL);
    set.original_out_flags = fcntl(1, F_GETFL);
    if (set.original_in_flags < 0 || set.original_out_flags < 0 || (set.original_in_flags & O_ACCMODE) == O_WRONLY ||
        (set.original_out_flags & O_ACCMODE) == O_RDONLY) {
        say("-", "the line needs standard input open for reading and standard output for writing");
        return -1;
    }
    const bool in_tty = isatty(0) != 0;
    if (in_tty) {
        if (tcgetattr(0, &set.original_in) != 0) {
            say("-", std::strerror(errno));
            return -1;
        }
        set.current = set.original_in;
        make_raw(&set.current);  // speed, CLOCAL and flow control stay the host's
        set.restore_in = true;
        if (apply_settings(set, 0) != 0) {
            say("-", std::strerror(errno));
            return -1;
        }
    }
    struct stat in_info {
    }, out_info{};
    if (isatty(1) && fstat(0, &in_info) == 0 && fstat(1, &out_info) == 0 &&
        !(in_tty && in_info.st_rdev == out_info.st_rdev)) {
        // A different terminal on fd 1: its output must not be translated.
        if (tcgetattr(1, &set.original_out) == 0) {
            termios raw = set.original_out;
            make_raw(&raw);
            set.restore_out = tcsetattr(1, TCSANOW, &raw) == 0;
        }
    }
    return 0;
}

void restore_and_release(PortState& s) {
    LineSettings& set = s.settings;
    restore_settings(set, s.io.in_fd, s.io.out_fd);
    if (s.line.origin != LineOrigin::stdio && s.io.in_fd >= 0) {
        if (set.locked) flock(s.io.in_fd, LOCK_UN);
        // A connection's last bytes still go out; the peer then sees the end.
        if (s.line.origin == LineOrigin::tcp || s.line.origin == LineOrigin::telnet) shutdown(s.io.in_fd, SHUT_WR);
        close(s.io.in_fd);
    }
    set.restore_in = set.restore_out = set.restore_flags = set.locked = false;
    s.io.in_fd = s.io.out_fd = -1;
    s.open = false;
}

LineOrigin origin_of(const char* device) {
    if (std::strcmp(device, "-") == 0) return LineOrigin::stdio;
    if (std::strncmp(device, "telnet:", 7) == 0) return LineOrigin::telnet;
    if (std::strncmp(device, "tcp:", 4) == 0) return LineOrigin::tcp;
    return LineOrigin::device;
}

}  // namespace

int port_set_buffers(AsyncPort* port, int rx_size, int tx_size) {
    PortState* s = state_of(port);
    if (!s || s->open || rx_size <= 0 || tx_size <= 0) return 0;
    s->rx_size = rx_size;
    s->tx_size = tx_size;
    return 1;
}

int port_set_lead_limit(AsyncPort* port, int bytes) {
    PortState* s = state_of(port);
    if (!s || s->open || bytes < 0) return 0;
    s->lead_limit = bytes;
    return 1;
}

int port_open(AsyncPort* port, const char* device, int32_t bits_per_second, unsigned options) {
    port->modem_status = 0;
    PortState* s = state_of(port);
    if (!s || s->open || !device) return 1;
    const speed_t speed = line_speed_of(bits_per_second);
    if (speed == 0) {
        char reason[80];
        std::snprintf(reason, sizeof reason, "no such line rate: %ld bit/s (the rates termios names, 50 to 4000000)",
                      long(bits_per_second));
        say(device, reason);
        return 1;
    }

    const int rx_size = s->rx_size, tx_size = s->tx_size, lead_limit = s->lead_limit;
    *s = PortState{};
    s->rx_size = rx_size;
    s->tx_size = tx_size;
    s->lead_limit = lead_limit;
    s->options = options;
    if (!allocate_rings(*s)) return 1;
    const LineOrigin origin = origin_of(device);
    s->line.origin = origin;
    int result = 0;
    switch (origin) {
    case LineOrigin::stdio:
        result = open_stdio(*s);
        break;
    case LineOrigin::tcp:
    case LineOrigin::telnet:
        result = open_tcp(*s, device, bits_per_second, options);  // describes the line it made
        break;
    case LineOrigin::device:
        result = open_device(*s, device, speed, bits_per_second);
        break;
    }
    if (result != 0) {
        restore_and_release(*s);
        return 1;
    }
    if (origin == LineOrigin::stdio || origin == LineOrigin::device)
        s->line = line_describe(origin, s->io.in_fd, s->io.out_fd, bits_per_second, options, 0);
    if (s->line.dtr) {
        const int up = TIOCM_DTR | TIOCM_RTS;
        ioctl(s->io.out_fd, TIOCMBIS, &up);
    }
    // What waits unread in the receive ring is on its way too: with a lead
    // limit it holds a quarter of it at most (a receiver that falls behind
    // would otherwise take 500 CRC-mode frames off the line).
    if (s->line.stream_rings)
        enlarge(s->rx, s->lead_limit > 0 ? std::min(STREAM_RX_RING, s->lead_limit / 4) : STREAM_RX_RING);
    if (s->line.out_socket) enlarge(s->tx, SOCKET_TX_RING);
    s->open = true;
    pacing_start(s->pacing, s->line, s->io.out_fd, s->lead_limit, port_clock_us());
    // What the far end can have on its way here: TCP's window follows the
    // receive buffer (the kernel counts twice the size given, half of it
    // for its own bookkeeping). A Unix socket's sender bounds it alone.
    if (s->lead_limit > 0 && s->line.tcp_window) {
        const int size = s->lead_limit / 4;
        setsockopt(s->io.in_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    port_refresh_status(port, port_clock_us(), true);
    return 0;
}

void port_close(AsyncPort* port) {
    PortState* s = port->state;
    if (s && s->open) {
        port_drain_for_close(port);
        restore_and_release(*s);
    }
    // Detached before it is freed: the emergency restore runs from a signal
    // handler and may look at the port at any moment.
    port->state = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    delete s;
    port->modem_status = 0;
}

void port_set_dtr(AsyncPort* port, bool on) {
    PortState* s = port->state;
    if (!s || !s->open) return;
    if (s->line.origin == LineOrigin::telnet) telnet_set_dtr(*s, on);
    if (!s->line.dtr) return;
    const int dtr = TIOCM_DTR;
    ioctl(s->io.in_fd, on ? TIOCMBIS : TIOCMBIC, &dtr);
    port_pump(port);
}

void port_set_handshake(AsyncPort* port, int lines) {
    PortState* s = port->state;
    // The host owns the flow control of a "-" line; Linux knows no DSR or
    // DCD handshake, so only CTS (RTS/CTS) is acted on.
    if (!s || !s->open || s->line.origin == LineOrigin::stdio) return;
    LineSettings& set = s->settings;
    if ((lines & PORT_HANDSHAKE_CTS) && s->line.modem_lines)
        set.current.c_cflag |= CRTSCTS;
    else
        set.current.c_cflag &= ~tcflag_t(CRTSCTS);
    apply_settings(set, s->io.in_fd);
}

void port_set_xon_xoff(AsyncPort* port, int flags) {
    PortState* s = port->state;
    if (!s || !s->open) return;
    LineSettings& set = s->settings;
    if (flags != 0)
        set.current.c_iflag |= IXON | IXOFF;
    else
        set.current.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    apply_settings(set, s->io.in_fd);
}

void port_set_drop_bad_bytes(AsyncPort* port, bool on) {
    PortState* s = port->state;
    if (!s || !s->open) return;
    // A framing error (a break included) or a parity error drops the byte.
    LineSettings& set = s->settings;
    if (on)
        set.current.c_iflag |= IGNPAR | IGNBRK;
    else
        set.current.c_iflag &= ~tcflag_t(IGNPAR | IGNBRK);
    apply_settings(set, s->io.in_fd);
}
