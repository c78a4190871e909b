// The protocol-like test data that the end-to-end tests and the soak share.
#include <gtest/gtest.h>

#include <set>

#include "protocol/wire.h"
#include "support/common/test_data.h"

namespace {

// tools/soak/soak.py makes the same bytes (tests/tools/soak_classify_test.py
// holds the same 32).
TEST(ProtocolLikeData, FirstBytesOfSeedOneAsTheSoakMakesThem) {
    const std::vector<uint8_t> expected = {0x45, 0x04, 0xd6, 0x92, 0x04, 0xfd, 0x5c, 0x9d, 0x02, 0x05, 0xae,
                                           0x33, 0x94, 0x06, 0x01, 0xfe, 0xb6, 0x6d, 0x02, 0x05, 0xae, 0x20,
                                           0xfc, 0x06, 0x05, 0x18, 0x9b, 0x0d, 0x43, 0x00, 0xff, 0xf0};
    EXPECT_EQ(protocol_like(32, 1), expected);
}

// Every group starts at every offset within 16 bytes, so that each meets a
// block boundary, a frame's check bytes and a SizeNotice's lengths.
TEST(ProtocolLikeData, EveryGroupAtEveryAlignment) {
    const auto bytes = protocol_like(200000, 3);
    const std::vector<std::vector<uint8_t>> groups = {{SOH, 0x00, 0xFF},    {STX, ENQ, HAIL}, {ACK, ENQ, CAN},
                                                      {RESEND, 0x00, 0xFF}, {HAIL, EOT},      {ENQ, CAN},
                                                      {0xFF, 0xFF, 0xFF}};
    for (const auto& group : groups) {
        std::set<size_t> offsets;
        for (size_t i = 0; i + group.size() <= bytes.size(); ++i)
            if (std::equal(group.begin(), group.end(), bytes.begin() + long(i))) offsets.insert(i % 16);
        EXPECT_EQ(offsets.size(), 16u) << int(group[0]) << " " << int(group[1]);
    }
    EXPECT_EQ(protocol_like(1000, 3), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
    EXPECT_NE(protocol_like(1000, 4), protocol_like(1000, 3));
}

}  // namespace
