#include "protocol/wait_status.h"

#include <cstdio>
#include <string>

#include "screen/status_window.h"
#include "system/timer.h"

namespace {
// Silence that long is no longer the pause between a sender's bytes.
constexpr int32_t QUIET_SHOWN = 500;

bool showing = false;
std::string before;  // the status text the countdown stands over
std::string shown;   // the countdown as the window shows it
}  // namespace

void wait_status(const char* what, const char* then, int32_t quiet_since, int32_t deadline) {
    const char* current = status_text();
    if (showing && before != current) showing = false;  // another text took the line
    const bool quiet = int32_t(uint32_t(start_timer(0)) - uint32_t(quiet_since)) >= QUIET_SHOWN;
    if (!quiet) {
        if (showing) show_status_passing(before.c_str());
        showing = false;
        return;
    }
    // Whole seconds, rounded up: 0 only once the deadline has passed.
    const int32_t left = (timer_remaining(deadline) + 99) / 100;
    char text[80];
    std::snprintf(text, sizeof text, "%s; %s in %d s", what, then, int(left));
    if (showing && shown == text) return;
    if (!showing) before = current;
    show_status_passing(text);
    shown = text;
    showing = true;
}

int32_t earlier_deadline(int32_t a, int32_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return int32_t(uint32_t(b) - uint32_t(a)) < 0 ? b : a;
}
