#pragma once
#include <string>

// The one way out: closes the line (letting queued bytes go first),
// restores the terminal, shows the cursor below the status window, and ends
// the process with the code. A requested termination (signal) forces 1, and
// is said: "Ended by SIGINT" on the status line, "pcord: ended by SIGINT"
// on standard error (a warning line: never onto the line).
[[noreturn]] void end_process(int code);

// The partial file a signal's ending removed, named on its line on
// standard error.
void end_process_removed(const std::string& name);

// A line (with its '\n') that end_process writes on standard error once the
// terminal is given back, below the status window; the last one given is
// the one written. nullptr: none.
void end_process_note(const char* line);
// The line end_process would write (nullptr: none).
const char* end_process_pending_note();

// What end_process restores, from a signal handler (async-signal-safe):
// the line's and the terminal's settings, the cursor.
void end_process_in_emergency();

// Ctrl-Z, from the signal handler (async-signal-safe): the terminal's
// settings as the user had them and the cursor shown below the window; the
// line stays as it is. After fg the waits put the terminal back and redraw.
void suspend_in_signal();
