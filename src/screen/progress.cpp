#include "screen/progress.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "screen/render.h"
#include "system/clock.h"
#include "system/console.h"
#include "system/io.h"

namespace {

constexpr int32_t COUNT_INTERVAL = 100;  // hundredths: at most once a second
constexpr int32_t LINE_INTERVAL = 6000;  // hundredths: a count line at least every minute
constexpr int LINE_STEP = 10;            // percentage points between count lines

struct Progress {
    std::string mode;  // "CRC" or "ARQ"
    std::string name;
    std::string renamed_from;
    int32_t size = 0;
    bool going = false;   // a file has started and not yet been rated
    int32_t started = 0;  // clock reading at the file's start
    bool framed = false;  // a frame of the file has started (its time runs from there)
    std::string last_status;
    int32_t count_at = 0;  // clock reading of the last count written
    int last_percent = -1;
    bool open_line = false;  // a count on a terminal line without its line end
};
Progress progress;

void put(const std::string& text) {
    if (console.progress_fd < 0) return;
    io_write_all(console.progress_fd, text.data(), text.size());
}

// A whole line; a count left open on a terminal line is overwritten first.
void put_line(const std::string& text) {
    std::string out;
    if (progress.open_line) {
        out = "\r" + std::string(40, ' ') + "\r";  // blanks over the count, no erase sequence
        progress.open_line = false;
    }
    put(out + text + "\n");
}

// A status text holds code page 437 glyphs (the sender's identification):
// as the window shows them, in UTF-8 or as ASCII stand-ins.
std::string glyphs(const char* text) {
    std::string out;
    for (; *text; ++text) {
        const uint8_t c = uint8_t(*text);
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else if (console.utf8) {
            out += cp437_utf8(c);
        } else {
            out += cp437_ascii(c);
        }
    }
    return out;
}

void report_unfinished() {
    if (progress.going) put_line(progress.name + ": not completed");
    progress.going = false;
}

}  // namespace

void progress_reset() { progress = Progress{}; }

void progress_block_check(const char* mode) { progress.mode = mode; }

void progress_file_name(const char* name, const char* renamed_from) {
    report_unfinished();  // a new name: the file before it is over
    progress.name = name;
    progress.renamed_from = renamed_from ? renamed_from : "";
}

void progress_file_size(int32_t size, bool receiver) {
    if (console.progress_fd < 0) return;
    progress.size = size;
    progress.going = true;
    progress.started = clock_now();
    progress.framed = false;
    progress.count_at = progress.started;
    progress.last_percent = 0;
    progress.last_status.clear();
    std::string name = progress.name;
    if (!progress.renamed_from.empty()) name += " (renamed from " + progress.renamed_from + ")";
    char text[80];
    std::snprintf(text, sizeof text, ", %ld bytes%s%s", long(size), progress.mode.empty() ? "" : ", ",
                  progress.mode.c_str());
    put_line(std::string(receiver ? "Receiving " : "Sending ") + name + text);
}

void progress_bytes_count(int32_t count) {
    if (console.progress_fd < 0 || !progress.going) return;
    const int32_t now = clock_now();
    if (now - progress.count_at < COUNT_INTERVAL) return;
    // The window counts the byte in flight: never more than the file.
    if (count > progress.size) count = progress.size;
    if (count < 0) count = 0;
    const int percent = progress.size > 0 ? int(int64_t(count) * 100 / progress.size) : 100;
    if (!console.progress_terminal && percent < progress.last_percent + LINE_STEP &&
        now - progress.count_at < LINE_INTERVAL) {
        return;
    }
    progress.count_at = now;
    progress.last_percent = percent;
    char text[80];
    std::snprintf(text, sizeof text, "  %ld of %ld bytes, %d%%", long(count), long(progress.size), percent);
    if (console.progress_terminal) {
        put(std::string("\r") + text);
        progress.open_line = true;
    } else {
        put_line(text);
    }
}

void progress_status(const char* text) {
    if (console.progress_fd < 0) return;
    if (text[0] == '\0') {
        // The sender announces a file before its receiver answers: the
        // time runs from the first frame, as the rating's does.
        if (progress.going && !progress.framed) progress.started = clock_now();
        progress.framed = true;
        return;
    }
    if (progress.last_status == text) return;
    progress.last_status = text;
    if (std::strncmp(text, "Efficiency Rating", 17) == 0 && progress.going) {
        const int32_t elapsed = clock_now() - progress.started;
        char line[240];
        std::snprintf(line, sizeof line, "%s: %ld bytes in %ld.%ld s, %s", progress.name.c_str(), long(progress.size),
                      long(elapsed / 100), long(elapsed % 100 / 10), glyphs(text).c_str());
        progress.going = false;
        put_line(line);
        return;
    }
    put_line("  " + glyphs(text));
}

void progress_line(const char* text) { put_line(text); }

void progress_finish() {
    report_unfinished();
    if (progress.open_line) put("\n");
    progress.open_line = false;
}
