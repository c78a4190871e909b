// Preloaded into every program the speed bench runs over a line
// (LD_PRELOAD), so that none loses its last bytes to a pty: on a pty
// tcdrain() returns at once, before the other side has read anything, and
// a program that then flushes its output (lrzsz does, on the way out)
// throws away what it had just sent, such as sz's closing "OO", for which
// rz then waits 10 s three times. Here an output flush right after a
// tcdrain() on the same descriptor keeps the output; every other call is
// passed on unchanged. (pcord calls no tcdrain, so it runs as without.)
// Built with the project (CMake target drain_shim).
#include <dlfcn.h>
#include <termios.h>

namespace {
int drained_fd = -1;  // the descriptor of the last tcdrain(), until another call
}

extern "C" int tcdrain(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcdrain"));
    drained_fd = fd;
    return real(fd);
}

extern "C" int tcflush(int fd, int queue) {
    using Real = int (*)(int, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcflush"));
    if (fd == drained_fd && queue != TCIFLUSH) {
        drained_fd = -1;
        if (queue == TCOFLUSH) return 0;
        queue = TCIFLUSH;
    }
    return real(fd, queue);
}
