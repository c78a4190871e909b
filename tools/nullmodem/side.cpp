/*
 * Builds one pty end of the cable, reports on its queues, pauses its slave's output and tears it
 * down. The slave path found while opening is what the symlink is later made to and what closing
 * compares against, so opening comes first. Setup functions return at their first error and leave
 * descriptors already stored in the Side, for side_close to release. The queue and flow-control
 * helpers test for a negative descriptor, so they do nothing on a closed side.
 */
#include "side.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

speed_t speed_of(int64_t rate) {
    static const struct {
        int64_t rate;
        speed_t speed;
    } table[] = {{300, B300},     {1200, B1200},   {2400, B2400},   {4800, B4800},    {9600, B9600},
                 {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const auto& entry : table)
        if (entry.rate == rate) return entry.speed;
    // A rate outside the table falls back silently: 14400 gives B38400.
    return B38400;
}

// Reads errno, so call it straight after the failing call, before anything can overwrite it.
std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

int side_open(Side* side, int inotify_fd, int64_t rate, std::string* error) {
    side->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (side->master < 0) {
        *error = failed("posix_openpt");
        return -1;
    }
    if (grantpt(side->master) != 0 || unlockpt(side->master) != 0) {
        *error = failed("unlockpt");
        return -1;
    }
    char name[128];
    if (ptsname_r(side->master, name, sizeof name) != 0) {
        *error = failed("ptsname");
        return -1;
    }
    side->slave_path = name;
    // Settings made through the master apply to the slave, and they persist
    // while the master is open, whoever opens the slave later.
    termios raw{};
    if (tcgetattr(side->master, &raw) != 0) {
        *error = failed("tcgetattr");
        return -1;
    }
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    // A blocking read returns once one byte is there, with no inter-byte timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    cfsetispeed(&raw, speed_of(rate));
    cfsetospeed(&raw, speed_of(rate));
    if (tcsetattr(side->master, TCSANOW, &raw) != 0) {
        *error = failed("tcsetattr");
        return -1;
    }
    side->hold = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (side->hold < 0) {
        *error = failed("open slave");
        return -1;
    }
    side->watch = inotify_add_watch(inotify_fd, name, IN_OPEN | IN_CLOSE);
    if (side->watch < 0) {
        *error = failed("inotify_add_watch");
        return -1;
    }
    return 0;
}

int side_make_link(Side* side, std::string* error) {
    if (side->link.empty()) return 0;
    struct stat st {};
    if (lstat(side->link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = side->link + " exists and is not a symlink";
            // Forgetting the path marks the side as having no link, so side_close leaves that file
            // alone.
            side->link.clear();
            return -1;
        }
        unlink(side->link.c_str());
    }
    if (symlink(side->slave_path.c_str(), side->link.c_str()) != 0) {
        *error = failed(("symlink " + side->link).c_str());
        side->link.clear();
        return -1;
    }
    return 0;
}

void side_set_output_stopped(Side* side, bool stopped) {
    if (side->hold < 0 || side->output_stopped == stopped) return;
    // The flag changes only if tcflow succeeds, so after a failure the next call with the same
    // value tries again.
    if (tcflow(side->hold, stopped ? TCOOFF : TCOON) == 0) side->output_stopped = stopped;
}

int32_t side_unread_from_writer(const Side* side) {
    int count = 0;
    // A failed query also gives 0, so 0 does not prove the queue is empty.
    if (side->master < 0 || ioctl(side->master, FIONREAD, &count) != 0) return 0;
    return count;
}

int32_t side_unread_by_client(const Side* side) {
    int count = 0;
    if (side->hold < 0 || ioctl(side->hold, FIONREAD, &count) != 0) return 0;
    return count;
}

void side_close(Side* side) {
    if (!side->link.empty()) {
        char target[256];
        const ssize_t n = readlink(side->link.c_str(), target, sizeof target - 1);
        // readlink adds no terminator, hence the explicit length. The link goes only if its text
        // equals slave_path, so one since pointed at another pty survives. This is done before the
        // master closes, while the pty number cannot yet be reused.
        if (n > 0 && std::string(target, size_t(n)) == side->slave_path) unlink(side->link.c_str());
        side->link.clear();
    }
    if (side->master >= 0) close(side->master);
    if (side->hold >= 0) close(side->hold);
    // Resetting to -1 makes a second side_close harmless and keeps a reused descriptor number from
    // being closed.
    side->master = side->hold = -1;
}
