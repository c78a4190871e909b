#include "protocol/block_check.h"

#include <array>

namespace {

// One entry per value of the high byte: the bitwise algorithm's eight
// shift-and-xor steps done ahead of time.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint16_t value = uint16_t(i << 8);
        for (int bit = 0; bit < 8; ++bit) value = uint16_t(value & 0x8000 ? (value << 1) ^ 0x1021 : value << 1);
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc_table = make_table();

}  // namespace

uint16_t block_check(const uint8_t* payload, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = uint16_t((crc << 8) ^ crc_table[(crc >> 8) ^ payload[i]]);
    return crc;
}
