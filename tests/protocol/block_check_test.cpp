// The block check: CRC-16/XMODEM.
#include "protocol/block_check.h"

#include "protocol/block_check_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    for (size_t length :
         {size_t(1), size_t(2), size_t(46), size_t(511), size_t(512), size_t(2048), size_t(16383), size_t(16384)})
        EXPECT_EQ(block_check(payload.data(), length), bitwise_check(payload.data(), length)) << length;
}

namespace {

// The byte-at-a-time table form, the reference for the faster one.
uint16_t byte_table_check(const uint8_t* payload, size_t length) {
    static const auto table = [] {
        std::vector<uint16_t> t(256);
        for (int i = 0; i < 256; ++i) t[size_t(i)] = bitwise_check(std::vector<uint8_t>{uint8_t(i)}.data(), 1);
        return t;
    }();
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = uint16_t((crc << 8) ^ table[(crc >> 8) ^ payload[i]]);
    return crc;
}

}  // namespace

TEST(BlockCheck, FastFormAgreesWithTheByteAtATimeFormOnRandomInputs) {
    // Every length from 0 to 40 (all tails and alignments of the 8-byte
    // steps), then random lengths and offsets up to a whole ARQ block.
    std::mt19937 random(20261224);
    std::vector<uint8_t> buffer(16384 + 16);
    for (int round = 0; round < 2000; ++round) {
        for (uint8_t& b : buffer) b = uint8_t(random());
        const size_t offset = random() % 16;
        const size_t length = round <= 40 ? size_t(round) : random() % 16385;
        const uint8_t* p = buffer.data() + offset;
        ASSERT_EQ(block_check(p, length), byte_table_check(p, length)) << "length " << length << " offset " << offset;
    }
    // Runs of equal bytes, where a wrong table index would cancel out.
    for (int value : {0x00, 0xFF, 0x80, 0x01}) {
        const std::vector<uint8_t> run(1000, uint8_t(value));
        EXPECT_EQ(block_check(run.data(), run.size()), byte_table_check(run.data(), run.size())) << value;
    }
}

namespace {

using CheckForm = uint16_t (*)(const uint8_t*, size_t);

// A form against the byte-at-a-time one: every length up to 300 (all
// tails of the 8-, 16- and 64-byte steps) at every offset within 16 bytes,
// random lengths up to 70000 (several 64-byte strides, odd tails), runs of
// equal bytes, where a wrong table index or factor can cancel out, and a
// single set bit at every position, which shows a wrong factor or byte
// order on its own.
void expect_agrees_with_byte_at_a_time(CheckForm check) {
    std::mt19937 random(7001);
    std::vector<uint8_t> buffer(70000 + 16);
    for (uint8_t& b : buffer) b = uint8_t(random());
    for (size_t length = 0; length <= 300; ++length)
        for (size_t offset = 0; offset < 16; ++offset) {
            const uint8_t* p = buffer.data() + offset;
            ASSERT_EQ(check(p, length), byte_table_check(p, length)) << "length " << length << " offset " << offset;
        }
    for (int round = 0; round < 200; ++round) {
        const size_t offset = random() % 16;
        const size_t length = random() % 70001;
        const uint8_t* p = buffer.data() + offset;
        ASSERT_EQ(check(p, length), byte_table_check(p, length)) << "length " << length << " offset " << offset;
    }
    for (int value : {0x00, 0xFF})
        for (size_t length : {size_t(16), size_t(63), size_t(64), size_t(65), size_t(1000), size_t(70000)}) {
            const std::vector<uint8_t> run(length, uint8_t(value));
            ASSERT_EQ(check(run.data(), length), byte_table_check(run.data(), length))
                << "value " << value << " length " << length;
        }
    std::vector<uint8_t> one_bit(200);
    for (size_t bit = 0; bit < 8 * one_bit.size(); ++bit) {
        std::fill(one_bit.begin(), one_bit.end(), uint8_t(0));
        one_bit[bit / 8] = uint8_t(0x80 >> (bit % 8));
        ASSERT_EQ(check(one_bit.data(), one_bit.size()), byte_table_check(one_bit.data(), one_bit.size()))
            << "bit " << bit;
    }
}

}  // namespace

TEST(BlockCheck, SlicingFormAgreesWithTheByteAtATimeForm) { expect_agrees_with_byte_at_a_time(block_check_slicing); }

TEST(BlockCheck, CarrylessFormAgreesWithTheByteAtATimeForm) {
    if (!block_check_clmul_available()) GTEST_SKIP() << "this CPU has no carry-less multiplication";
    expect_agrees_with_byte_at_a_time(block_check_clmul);
}

TEST(BlockCheck, WideFormAgreesWithTheByteAtATimeForm) {
    if (!block_check_wide_available()) GTEST_SKIP() << "this CPU has no 512-bit carry-less multiplication";
    expect_agrees_with_byte_at_a_time(block_check_wide);
}

TEST(BlockCheck, Wide256FormAgreesWithTheByteAtATimeForm) {
    if (!block_check_wide256_available()) GTEST_SKIP() << "this CPU has no 256-bit carry-less multiplication";
    expect_agrees_with_byte_at_a_time(block_check_wide256);
}
