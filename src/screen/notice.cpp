/*
 * Routes each warning by where its descriptor leads: dropped without one, passed to progress_line
 * on a shared stream, otherwise written at once or queued until notice_finish.
 */
#include "screen/notice.h"

#include <string>
#include <vector>

#include "screen/progress.h"
#include "system/console.h"
#include "system/io.h"

namespace {
std::vector<std::string> held;

void write_line(const std::string& text) {
    const std::string line = text + "\n";
    io_write_all(console.notice_fd, line.data(), line.size());
}
}  // namespace

void show_notice(const char* text) {
    if (console.notice_fd < 0) return;
    if (console.notice_fd == console.progress_fd) {
        progress_line(text);  // one stream: a count left open is ended first
    } else if (console.notice_held) {
        held.emplace_back(text);
    } else {
        write_line(text);
    }
}

void notice_finish() {
    if (console.notice_fd >= 0)
        for (const std::string& text : held) write_line(text);
    // Emptied even when nothing could be written, so a repeated call prints no line twice.
    held.clear();
}
