// Efficiency rating and the transfer log.
#include "protocol/transfer_log.h"

#include <cstdio>

#include "protocol/transfer_settings.h"
#include "screen/notice.h"
#include "screen/status_window.h"
#include "system/file.h"

int16_t efficiency_rating(int32_t length, int32_t start, int32_t end, int16_t speed) {
    // The arithmetic keeps the original's 16-bit truncations on purpose: both
    // ends must report the same figure for the same transfer.
    int32_t elapsed = int32_t(uint32_t(end) - uint32_t(start)) / 10;  // tenths
    if (elapsed == 0) elapsed = 1;
    const int16_t q = int16_t(length / elapsed);  // bytes per tenth, low 16 bits
    const int16_t cps = int16_t((q + 1) * 10 + 2);
    const int16_t scaled = int16_t(cps * 10);
    const int16_t nominal = int16_t(speed / 100);
    if (nominal == 0) return 0;  // no such line speed reaches here
    return int16_t(scaled / nominal);
}

std::string printable_name(const std::string& name) {
    std::string printable = name;
    for (char& c : printable)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '_';
    return printable;
}

int append_log_line(const char* path, const char* name, int16_t speed, int32_t length, int16_t rating,
                    const char* renamed_from) {
    const std::string printable = printable_name(name);
    std::string line(printable.size() + 64, '\0');
    const int used = std::snprintf(line.data(), line.size(), "%-14s  %-5d pbs  %7ld bytes %-3d%%", printable.c_str(),
                                   int(speed), long(length), int(rating));
    line.resize(used > 0 ? size_t(used) : 0);
    if (renamed_from && *renamed_from) line += " (renamed from " + printable_name(renamed_from) + ")";
    // Lines end in LF, the text-file line end of this system. The file is
    // opened and closed for each line, and only ever as a plain file: a
    // link or FIFO planted under its name is not written through.
    line += '\n';
    const int code = file_append(path, line.data(), int32_t(line.size()));
    if (code == FILE_NOT_PLAIN) {
        const std::string text = std::string("pcord: ") + path + " is not a plain file; log line not written";
        show_notice(text.c_str());
    }
    return code;
}

void log_transfer(LogSide side, const char* name, int32_t length, int32_t start, int32_t end,
                  const char* renamed_from) {
    const int16_t rating = efficiency_rating(length, start, end, line_speed);
    char text[40];
    std::snprintf(text, sizeof text, "Efficiency Rating, %d%%", int(rating));
    // The sender shows first, the receiver logs first; a log that cannot be
    // written is skipped (only one that is no plain file is reported).
    if (side == LogSide::sender) show_status(text);
    append_log_line(log_path, name, line_speed, length, rating, renamed_from);
    if (side == LogSide::receiver) show_status(text);
}
