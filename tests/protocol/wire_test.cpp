// The file header's bytes and the block-size rule.
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "session/send_list.h"
#include "support/common/pty_pair.h"
#include "system/file.h"

namespace {

// Encodes into a buffer of exactly HEADER_SIZE bytes. header_encode gets only a pointer and no
// length, so its caller has to supply the room.
std::vector<uint8_t> encoded(const FileHeader& header) {
    std::vector<uint8_t> bytes(HEADER_SIZE);
    header_encode(header, bytes.data());
    return bytes;
}

}  // namespace

// The header a sender builds for a real file, byte by byte.
TEST(FileHeaderBytes, KnownFile) {
    const std::string path = make_temp_dir() + "/a-very-long-name.tar";
    // 2049 is the first length past the 2048-byte limit for a single CRC block, so the block size
    // expected below is 512.
    std::ofstream(path, std::ios::binary) << std::string(2049, 'z');
    FileHandle handle = -1;
    ASSERT_EQ(file_open(path.c_str(), 2, &handle), 0);
    // Packed as years since 1980 from bit 9, month from bit 5 and day below: 41 << 9 | 6 << 5 | 30
    // = 0x52DE.
    const uint16_t date = uint16_t((2021 - 1980) << 9 | 6 << 5 | 30);  // 2021-06-30
    // Seconds are kept in units of two, so 21 stands for 42 and an odd second could not be
    // expressed.
    const uint16_t time = uint16_t(17 << 11 | 4 << 5 | 21);            // 17:04:42
    ASSERT_EQ(file_set_time(handle, date, time), 0);

    FileHeader header;
    int64_t size = 0;
    ASSERT_EQ(file_size(path.c_str(), &size), 0);
    header.file_length = int32_t(size);
    // Date and time are read back from the file rather than taken from the constants, so the
    // expected bytes also depend on file_set_time and file_get_time agreeing.
    ASSERT_EQ(file_get_time(handle, &header.file_date, &header.file_time), 0);
    file_close(handle);
    const std::string name = header_name(display_name(path));
    // The 20-character name has been shortened to 16, keeping its extension. strncpy adds no
    // terminator at that length, so the zero expected at offset 24 does not come from this copy.
    std::strncpy(header.file_name, name.c_str(), 16);
    std::memcpy(header.sender_id, SENDER_ID, sizeof SENDER_ID);
    header.data_block_size = uint16_t(fit_block_size(header.file_length, false));

    // Numbers are stored low byte first: 2049 = 0x0801 becomes 01 08. The name takes offsets 8 to
    // 24, the sender id 25 to 43 and the block size 44 and 45, 46 bytes in all.
    const std::vector<uint8_t> expected = {
        0x01, 0x08, 0x00, 0x00,  // 2049
        0xDE, 0x52,              // date 0x52DE
        0x95, 0x88,              // time 0x8895
        'a',  '-',  'v',  'e',  'r', 'y', '-', 'l', 'o', 'n', 'g',  '-',  '.',  't',  'a',  'r',  0x00, 'K',  'o', 'v',
        'a',  'l',  'i',  'n',  ' ', 'v', '1', '.', '3', '2', 0xE1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // 512
    };
    ASSERT_EQ(expected.size(), size_t(HEADER_SIZE));
    EXPECT_EQ(encoded(header), expected);
}

TEST(FileHeaderBytes, RoundTripAndZeroPadding) {
    FileHeader header;
    header.file_length = 0x7FFFFFFF;
    header.file_date = 0xFFFF;
    header.file_time = 0x1234;
    std::strcpy(header.file_name, "x");
    std::memcpy(header.sender_id, SENDER_ID, sizeof SENDER_ID);
    header.data_block_size = 16384;
    const auto bytes = encoded(header);
    // "x" sits at offset 8 and its terminator at 9, so the rest of the name field, 10 to 24, must
    // be zero.
    for (int i = 10; i < 25; ++i) EXPECT_EQ(bytes[size_t(i)], 0) << i;
    for (int i = 40; i < 44; ++i) EXPECT_EQ(bytes[size_t(i)], 0) << i;

    FileHeader decoded;
    header_decode(bytes.data(), &decoded);
    EXPECT_EQ(decoded.file_length, header.file_length);
    EXPECT_EQ(decoded.file_date, header.file_date);
    EXPECT_EQ(decoded.file_time, header.file_time);
    EXPECT_STREQ(decoded.file_name, "x");
    EXPECT_EQ(std::memcmp(decoded.sender_id, SENDER_ID, sizeof SENDER_ID), 0);
    EXPECT_EQ(decoded.data_block_size, 16384);
}

// Damaged headers decode into fields that stay within their bounds.
TEST(FileHeaderBytes, DamagedHeadersDecodeWithinTheirFields) {
    struct Case {
        const char* what;
        uint8_t fill;  // every byte
        int32_t length;
        uint16_t block_size;
        // The longest lengths in the table, 16 and 18, are one less than the 17 and 19 bytes the
        // fields take in the header, which leaves room for a terminator.
        size_t name_length;
        size_t id_length;
    };
    const Case cases[] = {
        {"all zero", 0x00, 0, 0, 0, 0},
        {"all 0xFF", 0xFF, -1, 0xFFFF, 16, 18},
        {"all letters", 'A', 0x41414141, 0x4141, 16, 18},
    };
    for (const Case& c : cases) {
        // Exactly 46 bytes on the heap, so that a read past them is caught.
        auto bytes = std::make_unique<uint8_t[]>(HEADER_SIZE);
        std::memset(bytes.get(), c.fill, HEADER_SIZE);
        FileHeader header;
        // Without this fill, a field that header_decode left unwritten could pass by happening to
        // hold the right value.
        std::memset(static_cast<void*>(&header), 0x5A, sizeof header);  // stale bytes
        header_decode(bytes.get(), &header);
        EXPECT_EQ(header.file_length, c.length) << c.what;
        EXPECT_EQ(header.data_block_size, c.block_size) << c.what;
        EXPECT_EQ(strnlen(header.file_name, sizeof header.file_name), c.name_length) << c.what;
        EXPECT_EQ(strnlen(reinterpret_cast<const char*>(header.sender_id), sizeof header.sender_id), c.id_length)
            << c.what;
    }
    // A name that is not terminated where the field ends is cut at 16.
    uint8_t bytes[HEADER_SIZE] = {};
    // Fills the whole name field, offsets 8 to 24. The 17th 'n' must neither lengthen the name nor
    // spill into the sender id, which starts at 25.
    std::memset(bytes + 8, 'n', 17);
    FileHeader header;
    header_decode(bytes, &header);
    EXPECT_STREQ(header.file_name, "nnnnnnnnnnnnnnnn");
    EXPECT_EQ(header.sender_id[0], 0);
}

// A file that fits one block (up to 2048 bytes with CRC, 16384 with ARQ) gets a block of its own
// length; longer ones get 512 or 16384. Counts round up, so 2049 bytes make 5 blocks, and an empty
// file still counts as one.
TEST(BlockSizes, FittedToSmallFilesAndCountedIn32Bits) {
    struct Case {
        int32_t length;
        bool arq;
        int32_t block_size;
        int32_t blocks;
    };
    const Case cases[] = {
        {0, false, 0, 1},
        {1, false, 1, 1},
        {2048, false, 2048, 1},
        {2049, false, 512, 5},
        {4096, false, 512, 8},
        {16776704, false, 512, 32767},
        {16776705, false, 512, 32768},  // past the old 16-bit counters
        {2147483647, false, 512, 4194304},
        {0, true, 0, 1},
        {16383, true, 16383, 1},
        {16384, true, 16384, 1},
        {16385, true, 16384, 2},
        {2147483647, true, 16384, 131072},
    };
    for (const Case& c : cases) {
        const int32_t block_size = fit_block_size(c.length, c.arq);
        EXPECT_EQ(block_size, c.block_size) << c.length << (c.arq ? " ARQ" : " CRC");
        // The computed block size is passed on, so an empty file calls count_blocks with 0 and
        // must not divide by it. At length 2147483647, rounding up by first adding 511 would
        // overflow 32 bits.
        EXPECT_EQ(count_blocks(c.length, block_size), c.blocks) << c.length << (c.arq ? " ARQ" : " CRC");
    }
}
