#include "system/signals.h"

#include <csignal>
#include <initializer_list>

namespace {
volatile sig_atomic_t terminate_signal = 0;

void on_terminate(int signal_number) { terminate_signal = signal_number; }

void set_disposition(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked poll() returns with EINTR
    sigaction(signal_number, &action, nullptr);
}
}  // namespace

void signals_install() {
    // The parent may have left any of these ignored or blocked (terminal
    // programs start their helpers with SIGHUP, SIGPIPE, SIGQUIT and SIGALRM
    // ignored): set each one explicitly.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) set_disposition(s, on_terminate);
    set_disposition(SIGPIPE, SIG_IGN);
    set_disposition(SIGALRM, SIG_IGN);
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&unblock, s);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

int signal_terminate_requested() { return terminate_signal != 0 ? 1 : 0; }

int signal_received() { return terminate_signal; }
