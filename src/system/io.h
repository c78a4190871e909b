#pragma once
// The one place that retries system calls interrupted by a signal and
// finishes short writes. Every layer that touches a descriptor uses these.
#include <poll.h>
#include <sys/types.h>
#include <cstddef>

// read() retried on EINTR, unless a termination was requested (then -1 with
// EINTR). Returns what read() returns (0 at end, -1 with
// errno for a real error, including EAGAIN on a non-blocking descriptor).
ssize_t io_read(int fd, void* buffer, size_t count);

// write() retried on EINTR as io_read is; returns the bytes written by one successful
// call (may be short), or -1 with errno.
ssize_t io_write_some(int fd, const void* buffer, size_t count);

// Writes all count bytes, retrying short writes and EINTR, waiting in poll()
// when the descriptor is non-blocking and full. Returns 0, or -1 with errno.
int io_write_all(int fd, const void* buffer, size_t count);

// poll() on one descriptor, retried on EINTR only when no termination was
// requested (a pending SIGTERM/SIGINT/SIGHUP makes it return 0 at once).
// Returns the revents (0 on time-out), or -1 with errno.
int io_poll_one(int fd, short events, int timeout_ms);

// poll() on several descriptors, with the same EINTR rule as io_poll_one.
// Returns the number of descriptors with events (0 on time-out or a
// requested termination; then every revents is 0), or -1 with errno.
int io_poll(pollfd* fds, nfds_t count, int timeout_ms);
