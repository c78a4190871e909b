/*
 * Both functions go through the kernel's termios2 ioctls; setting is read-modify-write on one
 * struct.
 */
#include "serial/line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

static_assert(LINE_RATE_OTHER == BOTHER);

int line_set_rate(int fd, int32_t bits) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    // No separate input rate: it follows the output rate.
    t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER;
    // Under BOTHER these fields carry the plain number, so 250000 is stored as 250000.
    t.c_ispeed = t.c_ospeed = speed_t(bits);
    return ioctl(fd, TCSETS2, &t) == 0 ? 0 : -1;
}

int32_t line_read_rate(int fd) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    return int32_t(t.c_ospeed);
}
