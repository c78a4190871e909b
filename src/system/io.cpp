/*
 * Wraps read, write and poll so that an ordinary signal does not surface as an error: EINTR leads
 * to another try until termination is requested. io_write_all builds on io_write_some and
 * io_poll_one to push a whole buffer through a descriptor that may be non-blocking.
 */
#include "system/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "system/signals.h"

// A call that a terminating signal interrupted is not retried: whatever
// blocked it (a FIFO, a stopped terminal, a stalled device) would block the
// shut-down too.
ssize_t io_read(int fd, void* buffer, size_t count) {
    for (;;) {
        const ssize_t n = read(fd, buffer, count);
        if (n >= 0 || errno != EINTR || signal_terminate_requested()) return n;
    }
}

ssize_t io_write_some(int fd, const void* buffer, size_t count) {
    for (;;) {
        const ssize_t n = write(fd, buffer, count);
        if (n >= 0 || errno != EINTR || signal_terminate_requested()) return n;
    }
}

// Returns 0 once everything is written, or -1 with part of the buffer possibly sent.
int io_write_all(int fd, const void* buffer, size_t count) {
    const char* at = static_cast<const char*>(buffer);
    while (count > 0) {
        const ssize_t n = io_write_some(fd, at, count);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            // The one-second limit brings the termination check round even if fd never becomes
            // writable; a timeout just tries again.
            if (io_poll_one(fd, POLLOUT, 1000) < 0) return -1;
            if (signal_terminate_requested()) return -1;
            continue;
        }
        // After 30 of 100 bytes, the next write starts at byte 30 with 70 left.
        at += n;
        count -= size_t(n);
    }
    return 0;
}

int io_poll_one(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = poll(&p, 1, timeout_ms);
        if (n >= 0) return n == 0 ? 0 : p.revents;
        // Each retry waits the full timeout_ms again.
        if (errno != EINTR) return -1;
        if (signal_terminate_requested()) return 0;
    }
}

int io_poll(pollfd* fds, nfds_t count, int timeout_ms) {
    for (;;) {
        const int n = poll(fds, count, timeout_ms);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
        if (signal_terminate_requested()) {
            // A failed poll may leave old revents, so they are cleared to look like a timeout.
            for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
            return 0;
        }
    }
}
