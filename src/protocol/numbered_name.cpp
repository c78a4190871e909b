// Names made distinct by a number.
#include "protocol/numbered_name.h"

#include <cstdint>

size_t extension_start(const std::string& name) {
    const size_t dot = name.rfind('.');
    // The length counts the dot, so ".torrent" (8) is split off while ".markdown" (9) stays in the
    // base.
    if (dot == std::string::npos || dot == 0 || name.size() - dot > KEPT_EXTENSION_MAX) return name.size();
    return dot;
}

std::string cut_to(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back while the first byte left out is a continuation byte, so a character cut midway
    // is dropped whole.
    size_t end = limit;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string numbered_name(const std::string& name, int number, size_t limit) {
    std::string mark(1, '~');
    mark += std::to_string(number);
    const size_t dot = extension_start(name);
    std::string base = name.substr(0, dot);
    std::string extension = name.substr(dot);
    if (limit != 0) {
        // No byte would remain for the base, so the extension is cut with it: "REPORT.TXT", 1,
        // limit 6 gives "REPO~1".
        if (mark.size() + extension.size() >= limit) {
            base = name;
            extension.clear();
        }
        base = cut_to(base, limit > mark.size() + extension.size() ? limit - mark.size() - extension.size() : 0);
    }
    return base + mark + extension;
}
