/*
 * Makes test contents from a length and, for the random kinds, a seed, so a test can work out the
 * expected bytes again instead of keeping them, and reads files back for comparison. The two
 * seeded generators step the same 32-bit LCG from different starting values. The file writers run
 * one of them and store its output whole. No state is kept between calls, so a result does not
 * depend on the order of tests.
 */
#include "support/common/test_data.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>

#include "protocol/wire.h"

namespace fs = std::filesystem;

std::vector<uint8_t> pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    // Seed 0 starts at x = 1; the first step gives 1103527590, whose bits 16 to 23 are 0xC6, the
    // first byte.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        // The low bits of an LCG modulo 2^32 repeat after a few steps, so the byte comes from
        // higher up.
        b = uint8_t(x >> 16);
    }
    return bytes;
}

std::vector<uint8_t> letters(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t('A' + i % 26);
    return bytes;
}

namespace {

// The generator of protocol_like: a 32-bit LCG, one byte from its high half.
struct ByteSource {
    uint32_t x;
    uint8_t next() {
        x = x * 1103515245u + 12345u;
        return uint8_t(x >> 16);
    }
};

// Appends one byte group of kind `kind`; its variable bytes come from `source`.
void append_group(std::vector<uint8_t>& bytes, int kind, ByteSource& source) {
    auto put = [&](std::initializer_list<uint8_t> group) { bytes.insert(bytes.end(), group); };
    uint8_t n = 0;
    switch (kind) {
    case 0:  // a frame start with any number
        // Drawn once ahead of the group, since the number and its complement must agree.
        n = source.next();
        return put({SOH, n, uint8_t(0xFF - n)});
    case 1:  // the header's frame start
        return put({SOH, 0x00, 0xFF});
    case 2: {  // a SizeNotice of up to 16 KB and a bit
        // 0x00 to 0x40, so the length announced is at most 0x40FF, 16639.
        const uint8_t high = uint8_t(source.next() % 0x41);
        return put({STX, ENQ, HAIL, high, source.next()});
    }
    case 3:
        return put({EOT});
    case 4:
        return put({RecoveryCall[0], RecoveryCall[1], RecoveryCall[2]});
    case 5:  // the start signal
        return put({RESEND, 0x00, 0xFF});
    case 6:
        return put({HAIL});
    case 7:
        return put({BatchEnd[0], BatchEnd[1]});
    case 8:  // an AbortSignal pair
        return put({ENQ, CAN});
    case 9:
        bytes.insert(bytes.end(), size_t(1 + source.next() % 16), uint8_t(0xFF));
        return;
    case 10:  // a CompletionAck
        n = source.next();
        return put({ACK, n, uint8_t(0xFF - n)});
    case 11:  // a ResendRequest
        n = source.next();
        return put({RESEND, n, uint8_t(0xFF - n)});
    default:  // a ReadySignal
        return put({ReadySignal});
    }
}

// Cases 0 to 11 and the default. A new kind must be counted here to be drawn, and the changed
// modulus alters the bytes a seed gives.
constexpr int GROUP_KINDS = 13;

}  // namespace

std::vector<uint8_t> protocol_like(size_t length, uint32_t seed) {
    ByteSource source{seed * 2654435761u + 7};
    std::vector<uint8_t> bytes;
    // A round adds at most 3 filler bytes and a run of 16, so the overshoot fits in the 32.
    bytes.reserve(length + 32);
    while (bytes.size() < length) {
        for (int filler = source.next() % 4; filler > 0; --filler) bytes.push_back(source.next());
        append_group(bytes, source.next() % GROUP_KINDS, source);
    }
    // Cuts the overshoot, which can leave the last group incomplete.
    bytes.resize(length);
    return bytes;
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_pattern_file(const fs::path& path, size_t size, uint32_t seed) {
    const auto bytes = pattern(size, seed);
    // The temporary stream closes at the end of this statement, so its buffer is written out
    // before the function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size));
}

void write_protocol_like_file(const fs::path& path, size_t size, uint32_t seed) {
    const auto bytes = protocol_like(size, seed);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size));
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no particular order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

int64_t mtime_of(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtim.tv_sec);
}

std::vector<uint8_t> abort_signal_bytes() {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < ABORT_PAIRS; ++i) {
        bytes.push_back(ENQ);
        bytes.push_back(CAN);
    }
    return bytes;
}
