#pragma once
// Signal dispositions of the process. Handlers only set a flag; the waiting
// loops see it through the serial port, which then reads as carrier lost,
// and the program leaves through its normal shut-down with exit code 1.

// Sets every disposition the program relies on, whatever the parent left:
// SIGINT, SIGTERM, SIGHUP, SIGQUIT request termination; SIGPIPE is ignored
// (a closed line then shows as a write error, read as carrier lost);
// SIGALRM is the grace timer below; the others keep their defaults.
//
// A requested termination gives the normal shut-down 2 s (alarm). When the
// process is still running then (a write that blocks: a stopped terminal,
// a stalled device), the function given to signals_set_emergency_exit runs
// in the signal handler and the process ends with 1 (_exit).
void signals_install();
// `restore` may only make async-signal-safe calls (tcsetattr, write, poll).
void signals_set_emergency_exit(void (*restore)());

// Job control. SIGTSTP (Ctrl-Z) runs `suspend` in the handler (the same
// rule: async-signal-safe calls only; it hands the terminal back as the
// user had it) and then stops the process as the default action would.
// SIGCONT, after such a stop or any other, counts a continuation and wakes
// the waits (signal_wake_fd); the program acts on it in its own loop
// (console_resume).
void signals_set_suspend(void (*suspend)());
// Continuations so far: a change means the terminal may have been used by
// others meanwhile.
int signal_continued_count();

// 1 once a terminating signal has arrived, else 0.
int signal_terminate_requested();

// The signal number that requested termination (0 when none).
int signal_received();
// Its name ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"); nullptr when none.
const char* signal_received_name();

// A descriptor that becomes readable when a terminating signal arrives, so
// that a poll() that started just before the signal still wakes; -1 before
// signals_install(). signal_drain_wake_fd() empties it.
int signal_wake_fd();
void signal_drain_wake_fd();
