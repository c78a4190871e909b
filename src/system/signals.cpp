#include "system/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace {
volatile sig_atomic_t terminate_signal = 0;
volatile sig_atomic_t continued = 0;
int wake_pipe[2] = {-1, -1};
void (*emergency_exit)() = nullptr;
void (*suspend_hook)() = nullptr;

constexpr unsigned GRACE_SECONDS = 2;

void wake() {
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = write(wake_pipe[1], &byte, 1);
    }
}

void on_terminate(int signal_number) {
    const int saved = errno;
    // The first request starts the grace period of the normal shut-down.
    if (terminate_signal == 0) alarm(GRACE_SECONDS);
    terminate_signal = signal_number;
    wake();
    errno = saved;
}

// The grace period has passed and the process is still here: something
// blocked the normal shut-down. Restore what can be restored and leave.
void on_grace_over(int) {
    if (terminate_signal == 0) return;  // an alarm nobody asked for
    if (emergency_exit) emergency_exit();
    _exit(1);
}

void set_disposition(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked poll() returns with EINTR
    sigaction(signal_number, &action, nullptr);
}

// Ctrl-Z: the terminal goes back to the user, then the process stops as
// SIGTSTP's default would; it runs on from here after SIGCONT.
void on_suspend(int) {
    const int saved = errno;
    if (suspend_hook) suspend_hook();
    set_disposition(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    raise(SIGTSTP);  // pending until the unblock below
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    set_disposition(SIGTSTP, on_suspend);
    errno = saved;
}

void on_continue(int) {
    const int saved = errno;
    continued = continued + 1;
    wake();
    errno = saved;
}
}  // namespace

void signals_install() {
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    // The parent may have left any of these ignored or blocked (terminal
    // programs start their helpers with SIGHUP, SIGPIPE, SIGQUIT and SIGALRM
    // ignored): set each one explicitly.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) set_disposition(s, on_terminate);
    set_disposition(SIGPIPE, SIG_IGN);
    set_disposition(SIGALRM, on_grace_over);
    // A parent that ignores SIGTSTP wants no suspending; keep that.
    struct sigaction tstp {};
    if (sigaction(SIGTSTP, nullptr, &tstp) != 0 || tstp.sa_handler != SIG_IGN) set_disposition(SIGTSTP, on_suspend);
    set_disposition(SIGCONT, on_continue);
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&unblock, s);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void signals_set_emergency_exit(void (*restore)()) { emergency_exit = restore; }

void signals_set_suspend(void (*suspend)()) { suspend_hook = suspend; }

int signal_continued_count() { return continued; }

int signal_terminate_requested() { return terminate_signal != 0 ? 1 : 0; }

int signal_received() { return terminate_signal; }

const char* signal_received_name() {
    switch (terminate_signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return nullptr;
    }
}

int signal_wake_fd() { return wake_pipe[0]; }

void signal_drain_wake_fd() {
    char bytes[64];
    if (wake_pipe[0] < 0) return;
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}
