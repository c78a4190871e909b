// Efficiency rating and the transfer log.
#include "protocol/transfer_log.h"

#include <cstdio>

#include "protocol/transfer_settings.h"
#include "screen/notice.h"
#include "screen/status_window.h"
#include "system/file.h"

int64_t efficiency_rating(int32_t length, int32_t start, int32_t end, int16_t speed) {
    // The classic steps (bytes per tenth, +1, x10 +2 characters a second,
    // x10 over speed/100), each truncating as before, in 64 bits: where
    // 16 bits held the figures the result is the same, and where they
    // wrapped (a fast line) it is the true ratio rather than a wrapped one.
    int64_t elapsed = int64_t(int32_t(uint32_t(end) - uint32_t(start))) / 10;  // tenths
    if (elapsed <= 0) elapsed = 1;
    const int64_t q = int64_t(length) / elapsed;  // bytes per tenth
    const int64_t cps = (q + 1) * 10 + 2;
    const int64_t nominal = speed / 100;
    if (nominal <= 0) return 0;  // no such line speed reaches here
    return cps * 10 / nominal;
}

std::string printable_name(const std::string& name) {
    std::string printable = name;
    for (char& c : printable)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '_';
    return printable;
}

int append_log_line(const char* path, const char* name, int16_t speed, int32_t length, int64_t rating,
                    const char* renamed_from) {
    const std::string printable = printable_name(name);
    std::string line(printable.size() + 64, '\0');
    const int used = std::snprintf(line.data(), line.size(), "%-14s  %-5d pbs  %7ld bytes %-3lld%%", printable.c_str(),
                                   int(speed), long(length), static_cast<long long>(rating));
    line.resize(used > 0 ? size_t(used) : 0);
    if (renamed_from && *renamed_from) line += " (renamed from " + printable_name(renamed_from) + ")";
    // Lines end in LF, the text-file line end of this system. The file is
    // opened and closed for each line, and only ever as a plain file: a
    // link or FIFO planted under its name is not written through.
    line += '\n';
    const int code = file_append(path, line.data(), int32_t(line.size()));
    if (code == FILE_NOT_PLAIN) {
        const std::string text = std::string("pcord: ") + path + " is not a plain file; log line not written";
        notice_line(text.c_str());
    }
    return code;
}

void log_transfer(LogSide side, const char* name, int32_t length, int32_t start, int32_t end,
                  const char* renamed_from) {
    const int64_t rating = efficiency_rating(length, start, end, line_speed);
    char text[48];
    std::snprintf(text, sizeof text, "Efficiency Rating, %lld%%", static_cast<long long>(rating));
    // The sender shows first, the receiver logs first; a log that cannot be
    // written is skipped (only one that is no plain file is reported).
    if (side == LogSide::sender) show_status(text);
    append_log_line(log_path, name, line_speed, length, rating, renamed_from);
    if (side == LogSide::receiver) show_status(text);
}
