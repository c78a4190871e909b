#include "protocol/block_check.h"

#include <array>

#include "protocol/block_check_forms.h"

namespace {

// Slicing by 8: tables[k][b] is the check of byte b followed by k zero
// bytes, so eight payload bytes fold into the value with eight look-ups
// instead of eight dependent ones. tables[0] is the classic one-byte table.
constexpr int SLICES = 8;
using Tables = std::array<std::array<uint16_t, 256>, SLICES>;

constexpr Tables make_tables() {
    Tables tables{};
    for (int i = 0; i < 256; ++i) {
        uint16_t value = uint16_t(i << 8);
        for (int bit = 0; bit < 8; ++bit) value = uint16_t(value & 0x8000 ? (value << 1) ^ 0x1021 : value << 1);
        tables[0][size_t(i)] = value;
    }
    for (int k = 1; k < SLICES; ++k)
        for (int i = 0; i < 256; ++i) {
            const uint16_t prev = tables[size_t(k - 1)][size_t(i)];
            tables[size_t(k)][size_t(i)] = uint16_t((prev << 8) ^ tables[0][prev >> 8]);
        }
    return tables;
}

constexpr Tables tables = make_tables();

// Below this the folding's set-up and its finish by table over 16 bytes
// cost about what they save: the two forms are even at 32 bytes, and at 64
// the folding takes about two thirds of the tables' time.
constexpr size_t CLMUL_FROM = 64;
// The wide forms' first step takes 256 and 128 bytes.
constexpr size_t WIDE_FROM = 256;
constexpr size_t WIDE256_FROM = 128;

}  // namespace

uint16_t block_check_slicing(const uint8_t* payload, size_t length) {
    uint16_t crc = 0;
    size_t i = 0;
    for (; i + SLICES <= length; i += SLICES) {
        const uint8_t* p = payload + i;
        // The value lines up with the first two bytes of the eight.
        crc = uint16_t(tables[7][(crc >> 8) ^ p[0]] ^ tables[6][(crc & 0xFF) ^ p[1]] ^ tables[5][p[2]] ^
                       tables[4][p[3]] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]]);
    }
    for (; i < length; ++i) crc = uint16_t((crc << 8) ^ tables[0][(crc >> 8) ^ payload[i]]);
    return crc;
}

uint16_t block_check(const uint8_t* payload, size_t length) {
    static const bool clmul = block_check_clmul_available();
    static const bool wide = block_check_wide_available();
    static const bool wide256 = !wide && block_check_wide256_available();
    if (wide && length >= WIDE_FROM) return block_check_wide(payload, length);
    if (wide256 && length >= WIDE256_FROM) return block_check_wide256(payload, length);
    if (clmul && length >= CLMUL_FROM) return block_check_clmul(payload, length);
    return block_check_slicing(payload, length);
}
