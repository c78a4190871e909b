// The block check: CRC-16/XMODEM.
#include "protocol/block_check.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The bitwise form, one bit at a time.
uint16_t bitwise_check(const uint8_t* payload, size_t length) {
    uint16_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        value = uint16_t(value ^ (payload[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            const bool out = value & 0x8000;
            value = uint16_t(value << 1);
            if (out) value ^= 0x1021;
        }
    }
    return value;
}

}  // namespace

TEST(BlockCheck, PublishedCheckValueAndEmptyPayload) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(block_check(digits, sizeof digits), 0x31C3);
    EXPECT_EQ(block_check(nullptr, 0), 0);
    const uint8_t one = 0x01, zero = 0x00;
    EXPECT_EQ(block_check(&one, 1), 0x1021);
    EXPECT_EQ(block_check(&zero, 1), 0);
}

TEST(BlockCheck, TableFormAgreesWithTheBitwiseForm) {
    std::mt19937 random(1234);
    std::vector<uint8_t> payload(16384);
    for (uint8_t& b : payload) b = uint8_t(random());
    for (size_t length : {size_t(1), size_t(2), size_t(46), size_t(511), size_t(512), size_t(2048), size_t(16383), size_t(16384)})
        EXPECT_EQ(block_check(payload.data(), length), bitwise_check(payload.data(), length)) << length;
}
