/*
 * Shuts down in order: the line closes, the screen and terminal are given back, and only then is
 * the pending note written.
 */
#include "session/shutdown.h"

#include <cstdio>
#include <cstdlib>

#include "screen/render.h"
#include "screen/screen.h"
#include "serial/port.h"
#include "session/settings.h"
#include "system/console.h"
#include "system/signals.h"

namespace {
const char* exit_note = nullptr;
}  // namespace

// Keeps only the pointer, so the text must stay valid until end_process.
void end_process_note(const char* line) { exit_note = line; }

const char* end_process_pending_note() { return exit_note; }

void end_process_in_emergency() {
    port_restore_in_emergency(&com_port);
    console_restore_in_emergency();
    render_leave_in_emergency();
}

void end_process(int code) {
    port_close(&com_port);
    show_cursor();
    screen_finish();
    console_restore();
    if (exit_note) std::fputs(exit_note, stderr);
    // Tested last, so a signal during the clean-up still counts.
    if (signal_terminate_requested()) code = 1;
    std::exit(code);
}
