// The rate table, raw mode, applying and restoring the settings, and the
// kind of descriptor.
#include "serial/line_settings.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <iterator>

#include "serial/line_rate.h"

namespace {
struct RateRow {
    int32_t bits;
    speed_t speed;
};
// Every rate termios can name (B0 is the hang-up request, not a rate).
constexpr RateRow rate_table[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Unix98 pty slaves (/dev/pts/N) use majors 136 to 143.
bool is_pty_slave(dev_t device) { return major(device) >= 136 && major(device) <= 143; }
}  // namespace

speed_t line_speed_of(int32_t bits_per_second) {
    for (const RateRow& row : rate_table)
        if (row.bits == bits_per_second) return row.speed;
    // Between the table's rows (a UART's divisor, a USB adapter's clock):
    // given in bits per second, for the driver to take or refuse.
    if (bits_per_second > rate_table[0].bits && bits_per_second < std::end(rate_table)[-1].bits) return LINE_RATE_OTHER;
    return 0;
}

void make_raw(termios* t) {
    t->c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK |
                            IUCLC | IMAXBEL | IUTF8);
    t->c_oflag &= ~tcflag_t(OPOST);
    t->c_lflag &= ~tcflag_t(ECHO | ECHONL | ECHOE | ECHOK | ECHOCTL | ECHOPRT | ECHOKE | ICANON | ISIG | IEXTEN |
                            TOSTOP | FLUSHO | PENDIN | XCASE);
    t->c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t->c_cflag |= CS8 | CREAD;
    // Poll-driven reads: read() returns what is there, at once.
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
}

int apply_settings(const LineSettings& settings, int fd) {
    if (!settings.restore_in) return 0;
    return tcsetattr(fd, TCSANOW, &settings.current) == 0 ? 0 : -1;
}

void restore_settings(const LineSettings& settings, int in_fd, int out_fd) {
    if (settings.restore_in) {
        tcsetattr(in_fd, TCSANOW, &settings.original_in);
        // The old interface would leave the current rate in place.
        if (settings.original_other_rate > 0) line_set_rate(in_fd, settings.original_other_rate);
    }
    if (settings.restore_out) tcsetattr(out_fd, TCSANOW, &settings.original_out);
    if (settings.restore_flags) {
        if (settings.original_in_flags >= 0 && fcntl(0, F_GETFL) != settings.original_in_flags)
            fcntl(0, F_SETFL, settings.original_in_flags);
        if (settings.original_out_flags >= 0 && fcntl(1, F_GETFL) != settings.original_out_flags)
            fcntl(1, F_SETFL, settings.original_out_flags);
    }
}

LineKind line_kind(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return LineKind::other;
    if (S_ISFIFO(info.st_mode)) return LineKind::pipe;
    if (S_ISSOCK(info.st_mode)) return LineKind::socket;
    if (!isatty(fd)) return LineKind::other;
    if (S_ISCHR(info.st_mode) && is_pty_slave(info.st_rdev)) return LineKind::pty;
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) == 0) return LineKind::serial;
    return LineKind::pty;  // a terminal without modem lines behaves as a pty
}
