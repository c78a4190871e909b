#include "screen/notice.h"

#include <cstdint>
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

void notice_line(const char* raw) {
    if (console.notice_fd < 0) return;
    // The text may hold a path as typed: its bytes go as they are (UTF-8
    // included), but no control byte reaches the terminal.
    std::string text = raw;
    for (char& c : text)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '_';
    if (console.notice_fd == console.progress_fd) {
        progress_line(text.c_str());  // one stream: a count left open is ended first
    } else if (console.notice_held) {
        held.push_back(text);
    } else {
        write_line(text);
    }
}

void notice_finish() {
    if (console.notice_fd >= 0)
        for (const std::string& text : held) write_line(text);
    held.clear();
}
