/*
 * Turns a capture file into a readable listing sorted by time. dump_capture reads the records,
 * makes items of events and dropped bytes at once and collects the other bytes in one stream per
 * direction. Only after the last record does decode() split each stream, since a frame may be
 * spread over several records; it adds frames, size notices and runs of plain bytes to the same
 * list. One order counter runs through all of this and settles equal times in the final sort.
 * Records that can't be parsed are reported and skipped.
 */
#include "dump.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace {

struct StreamByte {
    uint8_t value;
    bool noise;
    int64_t time_us;
};

struct Item {
    int64_t time_us;
    int order;                   // input order, to keep ties stable
    std::string direction;       // "ab", "ba", "ev"
    std::string text;            // first line
    std::vector<uint8_t> bytes;  // shown as hex lines below (frames)
};

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ENQ = 0x05, ACK = 0x06, CAN = 0x18, HAIL = 0xAE;
constexpr int64_t GAP_US = 50000;  // a pause this long starts a new line of bytes

// CRC with polynomial 0x1021, start value 0, top bit first. It covers a frame's payload only, not
// the SOH and the two number bytes before it.
uint16_t crc16(const uint8_t* bytes, size_t count) {
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= uint16_t(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

std::string hex(const uint8_t* bytes, size_t count) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        s += b;
    }
    return s;
}

std::string name_of(uint8_t b) {
    switch (b) {
    case SOH:
        return "SOH";
    case STX:
        return "STX";
    case EOT:
        return "EOT";
    case ENQ:
        return "ENQ";
    case ACK:
        return "ACK";
    case CAN:
        return "CAN";
    case 0x43:
        return "\"C\"";
    case HAIL:
        return "HAIL";
    default: {
        char s[4];
        std::snprintf(s, sizeof s, "%02x", b);
        return s;
    }
    }
}

int from_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_time(const std::string& text, int64_t* us) {
    const size_t dot = text.find('.');
    // Up to 12 digits of seconds plus exactly 6 of microseconds make at most 18 digits, which fit
    // in int64_t. With the dot skipped, 1.050000 becomes 1050000.
    if (dot == 0 || dot == std::string::npos || dot > 12 || text.size() - dot - 1 != 6) return false;
    int64_t value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == dot) continue;
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    *us = value;
    return true;
}

void add_run(std::vector<Item>& items, int& order, const std::string& dir, const std::vector<StreamByte>& s,
             size_t from, size_t to) {
    if (from >= to) return;
    std::vector<uint8_t> values;
    int noise = 0;
    for (size_t i = from; i < to; ++i) {
        values.push_back(s[i].value);
        noise += s[i].noise;
    }
    std::string text = hex(values.data(), values.size());
    if (values.size() <= 8) {
        // Eight bytes take 23 characters in hex, so padding to 24 puts the names of short runs in
        // one column. Longer runs show hex alone.
        text.resize(std::max<size_t>(text.size(), 24), ' ');
        text += "  ";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) text += ' ';
            text += name_of(values[i]);
        }
    }
    if (noise) text += "  (" + std::to_string(noise) + " noise)";
    items.push_back({s[from].time_us, order++, dir, text, {}});
}

// Splits one direction's stream into frames, size notices and runs of bytes.
void decode(std::vector<Item>& items, int& order, const std::string& dir, const std::vector<StreamByte>& s) {
    int64_t notice = -1;      // length announced by the last SizeNotice
    int64_t file_block = -1;  // data_block_size of the last header frame
    size_t run = 0;           // start of the pending run of plain bytes
    std::vector<uint8_t> v(s.size());
    for (size_t i = 0; i < s.size(); ++i) v[i] = s[i].value;
    size_t i = 0;
    while (i < s.size()) {
        const size_t left = s.size() - i;
        // Five bytes are the smallest frame: SOH, number, complement and two check bytes around an
        // empty payload. Number 3 needs the complement 0xFC.
        if (v[i] == SOH && left >= 5 && v[i + 2] == uint8_t(0xFF - v[i + 1])) {
            // The lead bytes don't give the length, so likely lengths are tried in turn and the
            // first whose check matches wins: the notice, then 46 for number 0, then the last
            // header's block size. 512 and 16384 come last and help when no header was decoded.
            std::vector<int64_t> lengths;
            if (notice >= 0) lengths.push_back(notice);
            if (v[i + 1] == 0) lengths.push_back(46);
            if (file_block >= 0) lengths.push_back(file_block);
            lengths.push_back(512);
            lengths.push_back(16384);
            int64_t found = -1;
            for (int64_t length : lengths) {
                if (size_t(length) + 5 > left) continue;
                const uint16_t check = uint16_t(v[i + 3 + size_t(length)] << 8 | v[i + 4 + size_t(length)]);
                if (crc16(&v[i + 3], size_t(length)) == check) {
                    found = length;
                    break;
                }
            }
            if (found >= 0) {
                // Writes out the bytes waiting before the frame first, so they get the smaller
                // order number and stay ahead of it at equal times.
                add_run(items, order, dir, s, run, i);
                const uint8_t* payload = &v[i + 3];
                char text[160];
                std::snprintf(text, sizeof text, "frame %u (%02x %02x), %lld bytes, check %02x%02x ok", v[i + 1],
                              v[i + 1], v[i + 2], (long long)found, payload[found], payload[found + 1]);
                std::string line = text;
                if (v[i + 1] == 0 && found == 46) {
                    // Low byte first: 0x00 0x04 gives 1024. Later data frames are tried with this
                    // size.
                    file_block = payload[44] | payload[45] << 8;
                    // Goes through int32_t so that four 0xFF bytes print as -1 rather than
                    // 4294967295.
                    const long long length = int32_t(uint32_t(payload[0]) | uint32_t(payload[1]) << 8 |
                                                     uint32_t(payload[2]) << 16 | uint32_t(payload[3]) << 24);
                    // strnlen stops at 17 bytes, so a name field without a terminator doesn't run
                    // on.
                    std::string name(reinterpret_cast<const char*>(payload + 8),
                                     strnlen(reinterpret_cast<const char*>(payload + 8), 17));
                    std::snprintf(text, sizeof text, "; header: name \"%s\", length %lld, block size %lld",
                                  name.c_str(), length, (long long)file_block);
                    line += text;
                }
                items.push_back({s[i].time_us, order++, dir, line, std::vector<uint8_t>(payload, payload + found)});
                notice = -1;
                i += size_t(found) + 5;
                run = i;
                continue;
            }
        }
        if (v[i] == STX && left >= 5 && v[i + 1] == ENQ && v[i + 2] == HAIL) {
            add_run(items, order, dir, s, run, i);
            notice = v[i + 3] << 8 | v[i + 4];
            items.push_back(
                {s[i].time_us, order++, dir, hex(&v[i], 5) + "  SizeNotice, length " + std::to_string(notice), {}});
            i += 5;
            run = i;
            continue;
        }
        // A run is cut at 16 bytes or before a pause of 50 ms. An SOH that gave no valid frame
        // lands here too, and the scan tries again from the very next byte.
        if (i > run && (i - run >= 16 || s[i].time_us - s[i - 1].time_us >= GAP_US)) {
            add_run(items, order, dir, s, run, i);
            run = i;
        }
        ++i;
    }
    // Whatever is left, such as a frame cut off by the end of the capture, comes out as plain
    // bytes.
    add_run(items, order, dir, s, run, s.size());
}

}  // namespace

int dump_capture(const char* path, FILE* out) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line) || line.rfind("nullmodem-capture 1", 0) != 0) {
        std::fprintf(stderr, "nullmodem: %s is not a capture\n", path);
        return 1;
    }
    std::fprintf(out, "%s\n", line.c_str());
    std::vector<StreamByte> streams[2];
    std::vector<Item> items;
    int order = 0;
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        std::string time, dir, kind, data;
        fields >> time >> dir >> kind >> data;
        int64_t us = 0;
        if (!parse_time(time, &us)) {
            std::fprintf(stderr, "nullmodem: %s:%d: bad record\n", path, number);
            continue;
        }
        if (dir == "ev") {
            items.push_back({us, order++, "ev", kind, {}});
            continue;
        }
        const int d = dir == "ab" ? DIR_AB : dir == "ba" ? DIR_BA : -1;
        std::vector<uint8_t> bytes;
        // Each byte needs two digits, so an odd count makes the whole record bad.
        bool ok = d >= 0 && (kind == "D" || kind == "N" || kind == "X") && data.size() % 2 == 0;
        for (size_t i = 0; ok && i < data.size(); i += 2) {
            const int hi = from_hex(data[i]), lo = from_hex(data[i + 1]);
            ok = hi >= 0 && lo >= 0;
            bytes.push_back(uint8_t(hi << 4 | lo));
        }
        if (!ok) {
            std::fprintf(stderr, "nullmodem: %s:%d: bad record\n", path, number);
            continue;
        }
        // Dropped bytes stay out of the streams: with them put back, a frame that arrived short
        // could pass its check.
        if (kind == "X") {
            items.push_back({us, order++, dir, "dropped: " + hex(bytes.data(), bytes.size()), {}});
            continue;
        }
        for (uint8_t b : bytes) streams[d].push_back({b, kind == "N", us});
    }
    decode(items, order, "ab", streams[DIR_AB]);
    decode(items, order, "ba", streams[DIR_BA]);
    // Events and drops took their order numbers while the file was read, before decode() ran, so
    // at equal times they come first, and decoded ab items come before ba ones.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.time_us != b.time_us ? a.time_us < b.time_us : a.order < b.order;
    });
    for (const Item& item : items) {
        std::fprintf(out, "%6lld.%06lld %s  %s\n", (long long)(item.time_us / 1000000),
                     (long long)(item.time_us % 1000000), item.direction.c_str(), item.text.c_str());
        for (size_t at = 0; at < item.bytes.size(); at += 16)
            std::fprintf(out, "%23s%04zx  %s\n", "", at,
                         hex(&item.bytes[at], std::min<size_t>(16, item.bytes.size() - at)).c_str());
    }
    return 0;
}
