// send_byte and receive_byte over the scripted port and settable clock.
#include "protocol/link_bytes.h"

#include <gtest/gtest.h>

#include "protocol/wire.h"
#include "serial/port.h"
#include "session/settings.h"
#include "support/scripted/scripted_line.h"

namespace {

// The clock counts hundredths of a second while receive_byte takes whole seconds, so a time-out of
// 3 ends at start + 300.
class LinkBytes : public ::testing::Test {
protected:
    const int32_t start = 100000;
    void SetUp() override {
        scripted_reset(start);
        // A transmit ring of only 16 bytes lets the send_byte tests fill it with a short loop.
        port_set_buffers(&com_port, RX_RING_SIZE, 16);
        port_open(&com_port, "scripted", 2400, 0);
    }
    void TearDown() override { port_close(&com_port); }
};

}  // namespace

TEST_F(LinkBytes, WaitingByteIsReturnedEvenAfterCarrierLoss) {
    scripted_line().deliver({0x41});
    scripted_line().carrier = false;
    EXPECT_EQ(receive_byte(5), 0x41);
    EXPECT_EQ(receive_byte(5), -1);
    EXPECT_EQ(fake_clock_now(), start);  // no waiting once the carrier is gone
}

// Read as a signed char, 0xFF would be -1 and look the same as a time-out.
TEST_F(LinkBytes, ByteFFIs255) {
    scripted_line().deliver({0xFF, 0x00});
    EXPECT_EQ(receive_byte(0), 255);
    EXPECT_EQ(receive_byte(0), 0);
}

TEST_F(LinkBytes, TimeOutZeroNeverWaits) {
    scripted_line().deliver_after(1, {0x10});
    EXPECT_EQ(receive_byte(0), -1);
    EXPECT_EQ(fake_clock_now(), start);
}

TEST_F(LinkBytes, TimeOutIsHonoured) {
    EXPECT_EQ(receive_byte(3), -1);
    EXPECT_EQ(fake_clock_now(), start + 300);

    scripted_line().deliver_after(299, {0x22});
    EXPECT_EQ(receive_byte(3), 0x22);
    EXPECT_EQ(fake_clock_now(), start + 599);

    // The byte is due at start + 900, one hundredth after this wait ends at 899, so the next call
    // picks it up.
    scripted_line().deliver_after(301, {0x33});
    EXPECT_EQ(receive_byte(3), -1);
    EXPECT_EQ(fake_clock_now(), start + 899);
    EXPECT_EQ(receive_byte(1), 0x33);
}

TEST_F(LinkBytes, CarrierLossEndsTheWait) {
    scripted_line().hangup_at = start + 120;
    EXPECT_EQ(receive_byte(30), -1);
    EXPECT_EQ(fake_clock_now(), start + 120);
}

TEST_F(LinkBytes, SendByteQueuesAndReportsTheRoomLeft) {
    // The clock stands still between the two calls, so no byte leaves the ring: 16 places become
    // 15, then 14.
    scripted_line().cps = 100;
    EXPECT_EQ(send_byte(0x01), 15);
    EXPECT_EQ(send_byte(0x02), 14);
    EXPECT_EQ(scripted_line().tx.size(), 2u);
}

// A full ring: send_byte sleeps until there is room, however long that takes.
TEST_F(LinkBytes, SendByteWaitsForRoom) {
    ScriptedLine& line = scripted_line();
    line.cps = 2;  // a byte every half second
    for (int i = 0; i < 16; ++i) ASSERT_NE(port_put_byte(&com_port, uint8_t(i)), -1);
    // The first queued byte leaves after 50 hundredths, and 0xEE takes the one freed place, which
    // leaves room for 0.
    EXPECT_EQ(send_byte(0xEE), 0);
    EXPECT_EQ(line.tx.back(), 0xEE);
    EXPECT_EQ(fake_clock_now(), start + 50);
}

TEST_F(LinkBytes, SendByteGivesUpWhenTheCarrierDrops) {
    ScriptedLine& line = scripted_line();
    line.cps = 2;
    for (int i = 0; i < 16; ++i) ASSERT_NE(port_put_byte(&com_port, uint8_t(i)), -1);
    // The carrier goes at 30, before the first place would come free at 50, so 0xEE is never
    // queued.
    line.hangup_at = start + 30;
    const int result = send_byte(0xEE);
    EXPECT_EQ(result & PORT_CARRIER, 0);
    // On carrier loss the result is the modem status with the carrier bit clear, not a room count.
    EXPECT_EQ(result, com_port.modem_status);
    EXPECT_NE(line.tx.back(), 0xEE);
    EXPECT_EQ(fake_clock_now(), start + 30);
}
