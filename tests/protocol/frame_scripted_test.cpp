// Frames as they reach the line, over the scripted port.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "protocol/block_check.h"
#include "protocol/block_state.h"
#include "protocol/wire.h"
#include "serial/port.h"
#include "session/settings.h"
#include "support/common/sender_peer_frames.h"
#include "support/scripted/scripted_line.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        scripted_reset();
        port_set_buffers(&com_port, RX_RING_SIZE, TX_RING_CRC);
        port_open(&com_port, "scripted", 2400, 0);
        bytes_before = 0;
    }
    void TearDown() override { port_close(&com_port); }

    static Bytes sent_after(size_t start) {
        const Bytes& sent = scripted_line().sent;
        return Bytes(sent.begin() + long(start), sent.end());
    }
    // Fills the transmit ring with `count` filler bytes, as earlier frames do.
    static void fill_ring(int count) {
        const Bytes filler(size_t(count), 0x55);
        ASSERT_NE(port_put_block(&com_port, filler.data(), count), -1);
    }
};

Bytes counting_payload(size_t length) {
    Bytes payload(length);
    std::iota(payload.begin(), payload.end(), uint8_t(7));
    return payload;
}

}  // namespace

TEST_F(FrameTest, EmptyPayload) {
    block_size = 0;
    send_frame(block_buffer, 1);
    EXPECT_EQ(scripted_line().sent, (Bytes{SOH, 0x01, 0xFE, 0x00, 0x00}));
}

TEST_F(FrameTest, CheckGoesHighByteFirst) {
    const Bytes payload = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    block_size = 9;
    send_frame(payload.data(), 3);
    EXPECT_EQ(scripted_line().sent, (Bytes{SOH, 0x03, 0xFC, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x31, 0xC3}));
}

TEST_F(FrameTest, NumbersTravelModulo256AndOnlyBlockZeroIsTheHeader) {
    const Bytes payload = counting_payload(HEADER_SIZE + 10);
    block_size = 3;
    struct Case {
        int32_t block;
        uint8_t number;
        size_t length;
    };
    const Case cases[] = {
        {0, 0x00, HEADER_SIZE}, {1, 0x01, 3},     {255, 0xFF, 3},     {256, 0x00, 3},
        {257, 0x01, 3},         {65536, 0x00, 3}, {4194304, 0x00, 3},  // a 32-bit block number
    };
    for (const Case& c : cases) {
        const size_t start = scripted_line().sent.size();
        send_frame(payload.data(), c.block);
        EXPECT_EQ(sent_after(start), frame_bytes(c.number, Bytes(payload.begin(), payload.begin() + long(c.length))))
            << "block " << c.block;
    }
}

TEST_F(FrameTest, SizeNotice) {
    send_size_notice(1);
    send_size_notice(16383);
    send_size_notice(256);
    EXPECT_EQ(scripted_line().sent,
              (Bytes{STX, ENQ, HAIL, 0x00, 0x01, STX, ENQ, HAIL, 0x3F, 0xFF, STX, ENQ, HAIL, 0x01, 0x00}));
}

// With earlier frames still in the ring the payload is fed in as room
// appears; the frame that reaches the line is the same.
TEST_F(FrameTest, FullRingIsFedAsRoomAppears) {
    ScriptedLine& line = scripted_line();
    line.cps = 240;
    fill_ring(TX_RING_CRC - 100);
    const Bytes payload = counting_payload(512);
    block_size = 512;
    bytes_before = 1024;
    const int32_t start = fake_clock_now();
    send_frame(payload.data(), 3);
    port_close(&com_port);  // lets the ring drain
    EXPECT_EQ(line.tx_flushes, 0);
    EXPECT_EQ(sent_after(size_t(TX_RING_CRC - 100)), frame_bytes(3, payload));
    // It waited for the line: about (4096 - 100 + 517 - 4096) bytes' time before it returned.
    EXPECT_GT(fake_clock_now() - start, 100);
}

// The watch for "C": the frame is abandoned, the transmit ring discarded,
// no check bytes go out and the "C" stays waiting.
TEST_F(FrameTest, WaitingCAbandonsTheFrame) {
    ScriptedLine& line = scripted_line();
    line.cps = 2400;
    fill_ring(4000);
    line.deliver_after(50, {'C'});  // arrives while the payload is being fed
    const Bytes payload = counting_payload(2048);
    block_size = 2048;
    send_frame(payload.data(), 9);
    EXPECT_EQ(line.tx_flushes, 1);
    EXPECT_TRUE(line.tx.empty());
    EXPECT_EQ(port_rx_count(&com_port), 1);
    EXPECT_EQ(port_peek(&com_port, 0), 'C');
    EXPECT_EQ(fake_clock_now(), 100000 + 50);  // as the "C" came, not at the end of the payload
    // Only the earlier bytes reached the line; the frame was discarded with
    // the rest of the ring, and nothing more goes out.
    port_close(&com_port);
    EXPECT_EQ(line.sent, Bytes(1200, 0x55));
}

// The watch looks at the oldest waiting byte only.
TEST_F(FrameTest, CBehindAnotherByteIsNotSeen) {
    ScriptedLine& line = scripted_line();
    line.cps = 240;
    fill_ring(TX_RING_CRC);
    line.deliver_after(200, {'X', 'C'});
    const Bytes payload = counting_payload(512);
    block_size = 512;
    send_frame(payload.data(), 9);
    port_close(&com_port);
    EXPECT_EQ(line.tx_flushes, 0);
    EXPECT_EQ(sent_after(TX_RING_CRC), frame_bytes(9, payload));
}

// A "C" that waits while the ring takes the payload whole is left for the
// reply handling; the frame goes out complete.
TEST_F(FrameTest, CWithRoomInTheRingDoesNotStopTheFrame) {
    ScriptedLine& line = scripted_line();
    line.deliver({'C'});
    const Bytes payload = counting_payload(512);
    block_size = 512;
    send_frame(payload.data(), 2);
    EXPECT_EQ(line.sent, frame_bytes(2, payload));
    EXPECT_EQ(port_peek(&com_port, 0), 'C');
    EXPECT_EQ(line.tx_flushes, 0);
}

// Carrier lost at any moment while the payload is fed: what was queued is a
// prefix of the frame (its check only ever behind the whole payload), and
// send_frame returns as the carrier goes.
TEST_F(FrameTest, CarrierLossCutsTheFrameAtAnyPoint) {
    const Bytes payload = counting_payload(40);
    Bytes expected(10, 0x55);
    for (uint8_t b : frame_bytes(5, payload)) expected.push_back(b);
    int cut_short = 0;
    for (int32_t cut = 1; cut <= 45; ++cut) {
        scripted_reset();
        port_set_buffers(&com_port, RX_RING_SIZE, 16);
        port_open(&com_port, "scripted", 2400, 0);
        ScriptedLine& line = scripted_line();
        line.cps = 100;  // one byte a hundredth
        fill_ring(10);
        line.hangup_at = fake_clock_now() + cut;
        block_size = 40;
        send_frame(payload.data(), 5);
        Bytes queued = line.sent;
        queued.insert(queued.end(), line.tx.begin(), line.tx.end());
        ASSERT_LE(queued.size(), expected.size()) << cut;
        EXPECT_EQ(queued, Bytes(expected.begin(), expected.begin() + long(queued.size()))) << cut;
        if (queued.size() < expected.size()) {
            ++cut_short;
            EXPECT_LT(fake_clock_now() - line.hangup_at, 2) << cut;
        }
        EXPECT_EQ(line.tx_flushes, 0);
        port_close(&com_port);
    }
    EXPECT_GT(cut_short, 30);
}
