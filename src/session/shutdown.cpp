/*
 * Ends a run through end_process, which closes the line, gives back the terminal and then prints
 * any note left earlier by the session. The two functions for signal handlers only restore
 * settings and return.
 */
#include "session/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "screen/notice.h"
#include "screen/render.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/settings.h"
#include "system/console.h"
#include "system/signals.h"

namespace {
const char* exit_note = nullptr;
std::string removed_file;
}  // namespace

void end_process_removed(const std::string& name) { removed_file = name; }

// Only the pointer is kept, so the text must live until end_process prints it, as a string literal
// does.
void end_process_note(const char* line) { exit_note = line; }

const char* end_process_pending_note() { return exit_note; }

void end_process_in_emergency() {
    port_restore_in_emergency(&com_port);
    console_restore_in_emergency();
    render_leave_in_emergency();
}

void suspend_in_signal() {
    console_restore_in_emergency();
    render_leave_in_emergency();
}

void end_process(int code) {
    if (const char* signal = signal_received_name()) {
        // On the window, and as a warning line (below the window once it is
        // left, never onto the line), which the progress lines carry too.
        show_status_passing((std::string("Ended by ") + signal).c_str());
        std::string said = std::string("ended by ") + signal;
        if (!removed_file.empty()) said += "; the partial file " + removed_file + " is removed";
        notice_line(("pcord: " + said).c_str());
    }
    port_close(&com_port);
    show_cursor();
    screen_finish();
    console_restore();
    if (exit_note) std::fputs(exit_note, stderr);
    if (signal_terminate_requested()) code = 1;
    // exit runs the console_restore registered with atexit once more; it returns at once because
    // saved_fd is already -1.
    std::exit(code);
}
