// The ring results, on a real pty.
#include <sys/ioctl.h>

#include "serial/port_fixture.h"

namespace {

class PortRings : public PtyPort {};

TEST_F(PortRings, PutBlockTakesAllOrNothing) {
    // 50 bit/s: the kernel takes its 16-byte allowance at once, then one
    // byte every 200 ms, so the ring barely moves while the test runs.
    open_port("50N81");
    const std::vector<uint8_t> big = pattern(4096);
    EXPECT_EQ(port_put_block(&port, big.data(), 4096), 0);
    const int queued = port_tx_count(&port);
    EXPECT_GE(queued, 4096 - 17);
    EXPECT_LE(queued, 4096 - 16);
    const int free_space = port_tx_free(&port);
    EXPECT_EQ(free_space, 4096 - queued);
    // A block larger than the room: -1 and nothing queued.
    std::vector<uint8_t> more(size_t(free_space) + 100, 0x55);
    EXPECT_EQ(port_put_block(&port, more.data(), int(more.size())), -1);
    EXPECT_LE(port_tx_count(&port), queued);
    port_flush_tx(&port);
    EXPECT_EQ(port_tx_count(&port), 0);
    EXPECT_EQ(port_tx_free(&port), 4096);
    // The kernel holds its allowance now: the ring fills exactly.
    EXPECT_EQ(port_put_block(&port, big.data(), 4096), 0);
    EXPECT_EQ(port_put_byte(&port, 2), -1);
    EXPECT_EQ(port_put_block(&port, big.data(), 1), -1);
    port_flush_tx(&port);
    EXPECT_EQ(port_put_byte(&port, 1), 4095);
    EXPECT_EQ(port_put_block(&port, big.data(), 4095), 0);
    EXPECT_EQ(port_put_byte(&port, 2), -1);
}

TEST_F(PortRings, GetPeekAndCountFollowTheOrderOfArrival) {
    open_port();
    EXPECT_EQ(port_get_byte(&port), PORT_NONE_WAITING);
    EXPECT_EQ(port_peek(&port, 0), -1);
    write_all(pty.master, {0x10, 0xFF, 0x00, 0x42, 0x43});
    ASSERT_TRUE(wait_rx_count(5));
    EXPECT_EQ(port_rx_count(&port), 5);
    EXPECT_EQ(port_peek(&port, 0), 0x10);
    EXPECT_EQ(port_peek(&port, 1), 0xFF);
    EXPECT_EQ(port_peek(&port, 4), 0x43);
    EXPECT_EQ(port_peek(&port, 5), -1);  // past the end
    EXPECT_EQ(port_peek(&port, -1), -1);
    EXPECT_EQ(port_rx_count(&port), 5);  // peeking removes nothing
    EXPECT_EQ(port_get_byte(&port), 0x10);
    EXPECT_EQ(port_get_byte(&port), 0xFF);  // 255, not the none-waiting bit
    uint8_t block[8] = {};
    EXPECT_EQ(port_get_block(&port, block, 2), 2);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x42);
    EXPECT_EQ(port_get_block(&port, block, 8), 1);
    EXPECT_EQ(block[0], 0x43);
    EXPECT_EQ(port_get_block(&port, block, 8), 0);
    EXPECT_EQ(port_get_byte(&port), PORT_NONE_WAITING);
}

TEST_F(PortRings, ReceiveRingTakesOnlyWhatFitsAndTheKernelKeepsTheRest) {
    open_port();
    const std::vector<uint8_t> sent = pattern(3000);
    write_all(pty.master, sent);
    ASSERT_TRUE(wait_rx_count(2048));
    port_wait(&port, 5, 0);
    EXPECT_EQ(port_rx_count(&port), 2048);
    std::vector<uint8_t> got(3000);
    EXPECT_EQ(port_get_block(&port, got.data(), 3000), 2048);
    ASSERT_TRUE(wait_rx_count(952));
    EXPECT_EQ(port_get_block(&port, got.data() + 2048, 3000), 952);
    EXPECT_EQ(got, sent);
}

TEST_F(PortRings, ReceiveFlushAlsoDropsWhatTheKernelHolds) {
    open_port();
    write_all(pty.master, pattern(3000));
    ASSERT_TRUE(wait_rx_count(2048));
    // Wait until the kernel holds the other 952.
    int in_kernel = 0;
    for (int i = 0; i < 200 && in_kernel < 952; ++i) {
        port_wait(&port, 1, 0);
        ioctl(pty.slave, FIONREAD, &in_kernel);
    }
    ASSERT_EQ(in_kernel, 952);
    port_flush_rx(&port);
    EXPECT_EQ(port_rx_count(&port), 0);
    port_wait(&port, 10, PORT_WAIT_RX);
    EXPECT_EQ(port_rx_count(&port), 0);
    write_all(pty.master, {'Z'});
    ASSERT_TRUE(wait_rx_count(1));
    EXPECT_EQ(port_get_byte(&port), 'Z');
}

TEST_F(PortRings, SeventeenThousandByteTransmitRing) {
    open_port("19200N81", 17000);
    const std::vector<uint8_t> big = pattern(17000);
    EXPECT_EQ(port_put_block(&port, big.data(), 17000), 0);
    EXPECT_GT(port_tx_count(&port), 17000 - 200);
}

}  // namespace
