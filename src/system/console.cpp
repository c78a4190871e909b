#include "system/console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

Console console;

namespace {
termios saved_settings;
int saved_fd = -1;  // the terminal whose settings saved_settings holds

// Whether two descriptors are the same terminal device.
bool same_terminal(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// Whether two descriptors are the same open file (a pipe, a socket, a file).
bool same_file(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether fd is the terminal device at path.
bool is_device(int fd, const char* path) {
    struct stat sf, sp;
    if (fstat(fd, &sf) != 0 || stat(path, &sp) != 0) return false;
    return S_ISCHR(sf.st_mode) && S_ISCHR(sp.st_mode) && sf.st_rdev == sp.st_rdev;
}

// Whether standard error is open and not the line.
bool stderr_usable(const char* port_path) {
    struct stat st;
    if (fstat(2, &st) != 0) return false;
    const bool line_on_stdio = std::strcmp(port_path, "-") == 0;
    if (line_on_stdio && (same_file(2, 0) || same_file(2, 1) || same_terminal(2, 0) || same_terminal(2, 1)))
        return false;
    return line_on_stdio || !is_device(2, port_path);
}

// Standard error for plain progress, unless it is closed, the line, or the
// terminal the window goes to.
void choose_progress(const char* port_path) {
    if (!stderr_usable(port_path)) return;
    const bool terminal = isatty(2);
    if (terminal && console.output_fd >= 0 && same_terminal(2, console.output_fd)) return;
    console.progress_fd = 2;
    console.progress_terminal = terminal;
}

// Standard error for warnings, unless it is closed or the line; a line
// written onto the window would be overdrawn or move it, so there it waits.
void choose_notices(const char* port_path) {
    if (!stderr_usable(port_path)) return;
    console.notice_fd = 2;
    console.notice_held = console.output_fd >= 0 && isatty(2) && same_terminal(2, console.output_fd);
}

bool readable(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
}

// The locale's character set, read without changing the process's locale
// for the other layers.
bool locale_is_utf8() {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    const std::string previous = current != nullptr ? current : "C";
    bool utf8 = false;
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const char* charset = nl_langinfo(CODESET);
        utf8 = charset != nullptr && (strcasecmp(charset, "UTF-8") == 0 || strcasecmp(charset, "utf8") == 0);
    }
    std::setlocale(LC_CTYPE, previous.c_str());
    return utf8;
}
}  // namespace

void console_open(const char* port_path, bool quiet) {
    int output_fd = -1, input_fd = -1;
    if (quiet) {
        console_attach(output_fd, input_fd);
        choose_notices(port_path);
        return;
    }
    const bool line_on_stdio = std::strcmp(port_path, "-") == 0;
    if (!line_on_stdio) {
        if (isatty(1)) output_fd = 1;
        if (isatty(0)) input_fd = 0;
    } else if (isatty(2) && !same_terminal(2, 0) && !same_terminal(2, 1)) {
        // The line has fds 0 and 1; only a separate terminal on fd 2 is ours.
        output_fd = 2;
        if (readable(2)) input_fd = 2;
    }
    console_attach(output_fd, input_fd);
    choose_progress(port_path);
    choose_notices(port_path);
}

void console_attach(int output_fd, int input_fd) {
    console = Console{};
    console.output_fd = output_fd;
    winsize size{};
    if (output_fd >= 0 && ioctl(output_fd, TIOCGWINSZ, &size) == 0) {
        if (size.ws_col > 0) console.columns = size.ws_col;
        if (size.ws_row > 0) console.rows = size.ws_row;
    }
    console.utf8 = locale_is_utf8();

    termios settings;
    if (input_fd < 0 || tcgetattr(input_fd, &settings) != 0) return;
    saved_settings = settings;
    saved_fd = input_fd;
    // Keys one by one without echo; ISIG stays so Ctrl-C still interrupts.
    // No XON/XOFF: a stray Ctrl-S would otherwise stop the window's output.
    settings.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
    settings.c_lflag |= ISIG;
    settings.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(input_fd, TCSANOW, &settings) != 0) return;
    console.input_fd = input_fd;

    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(console_restore);  // a way out that misses end_process
    }
}

void console_restore() {
    if (saved_fd < 0) return;
    tcsetattr(saved_fd, TCSANOW, &saved_settings);
    saved_fd = -1;
}

void console_restore_in_emergency() {
    if (saved_fd >= 0) tcsetattr(saved_fd, TCSANOW, &saved_settings);
}
