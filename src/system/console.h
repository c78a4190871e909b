#pragma once
// The user's terminal: where the status window is drawn and keys are read.
//  - Normal mode: output on standard output when it is a terminal, keys
//    from standard input when it is a terminal.
//  - Line on standard input/output ("-P-"): standard error when it is a
//    terminal other than the line, for output and keys alike; otherwise none.
//    /dev/tty is never opened.
//  - Plain progress (screen/progress.h) on standard error, unless standard
//    error is the line itself or the terminal the window is drawn on.
//  - --quiet: none of these.
//  - Warnings (screen/notice.h), --quiet or not: standard error, unless it
//    is closed or the line itself; held until the window is left when the
//    window is drawn on it.
// console_restore() puts every terminal setting back; it is safe to call
// more than once and from every way out.

struct Console {
    int output_fd = -1;  // -1: nothing is rendered
    int input_fd = -1;   // -1: no keyboard
    int columns = 80;    // width read at start (TIOCGWINSZ), 80 when unknown
    int rows = 25;
    bool utf8 = true;                // the locale's character set is UTF-8
    int progress_fd = -1;            // plain progress lines; -1: none
    bool progress_terminal = false;  // progress_fd is a terminal
    int notice_fd = -1;              // warning lines; -1: none
    bool notice_held = false;        // notice_fd is the window's terminal
};

extern Console console;

// Chooses the terminal and makes its input raw (no echo, no canonical mode,
// signals kept), and chooses where plain progress goes. port_path: the
// line as the command line names it ("-": fds 0 and 1). quiet: nothing.
void console_open(const char* port_path, bool quiet);
// console_open's second half, for a terminal already chosen (tests): reads
// the width and the locale's character set from output_fd and makes
// input_fd raw (-1: none). An input_fd that is not a terminal becomes -1.
void console_attach(int output_fd, int input_fd);
// Restores the input terminal's settings.
void console_restore();
// The same from a signal handler (async-signal-safe).
void console_restore_in_emergency();
