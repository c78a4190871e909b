// The ring results, on a real pty.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "serial/port_fixture.h"

namespace {

class PortRings : public PtyPort {
protected:
    // The line takes no output while stopped (as a cable whose far end is
    // behind stops it), so the ring holds exactly what was queued.
    void stop_output() { ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0); }
};

TEST_F(PortRings, PutBlockTakesAllOrNothing) {
    open_port(50);
    stop_output();
    const std::vector<uint8_t> big = pattern(4096);
    EXPECT_EQ(port_put_block(&port, big.data(), 4096), 0);
    const int queued = port_tx_count(&port);
    EXPECT_EQ(queued, 4096);
    const int free_space = port_tx_free(&port);
    EXPECT_EQ(free_space, 4096 - queued);
    // A block larger than the room: -1 and nothing queued.
    std::vector<uint8_t> more(size_t(free_space) + 100, 0x55);
    EXPECT_EQ(port_put_block(&port, more.data(), int(more.size())), -1);
    EXPECT_LE(port_tx_count(&port), queued);
    port_flush_tx(&port);
    EXPECT_EQ(port_tx_count(&port), 0);
    EXPECT_EQ(port_tx_free(&port), 4096);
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
    int in_kernel = 0;
    ioctl(pty.slave, FIONREAD, &in_kernel);
    EXPECT_EQ(in_kernel, 952);
    // A block takes the ring and then, in order, what the kernel kept.
    std::vector<uint8_t> got(3000);
    EXPECT_EQ(port_get_block(&port, got.data(), 1000), 1000);
    EXPECT_EQ(port_get_block(&port, got.data() + 1000, 3000), 2000);
    EXPECT_EQ(port_rx_count(&port), 0);
    EXPECT_EQ(got, sent);
}

// A block read from an empty ring takes what follows the block into the
// ring in the same read, in order: the kernel keeps nothing the ring has
// room for.
TEST_F(PortRings, BlockReadFillsTheEmptyRingWithWhatFollows) {
    open_port();
    const std::vector<uint8_t> sent = pattern(3000);
    write_all(pty.master, sent);
    int in_kernel = 0;
    for (int i = 0; i < 500 && in_kernel < 3000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ioctl(pty.slave, FIONREAD, &in_kernel);
    }
    ASSERT_EQ(in_kernel, 3000);
    std::vector<uint8_t> got(3000);
    EXPECT_EQ(port_get_block(&port, got.data(), 1000), 1000);
    ioctl(pty.slave, FIONREAD, &in_kernel);
    EXPECT_EQ(in_kernel, 0);
    EXPECT_EQ(port_rx_count(&port), 2000);
    EXPECT_EQ(port_peek(&port, 0), sent[1000]);
    EXPECT_EQ(port_get_block(&port, got.data() + 1000, 3000), 2000);
    EXPECT_EQ(got, sent);
}

// A block reader that waits: the ring's bytes first, then the kernel's
// straight into the block; a wait that ends in silence or a hang-up gives 0.
TEST_F(PortRings, AwaitBlockTakesBytesAsTheyComeAndEndsOnTimeOrHangUp) {
    open_port();
    std::vector<uint8_t> got(4000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_await_block(&port, got.data(), 4000, 20), 0);  // nothing comes
    EXPECT_GE(seconds_since(start), 0.19);
    EXPECT_LT(seconds_since(start), 1.0);

    const std::vector<uint8_t> sent = pattern(3000);
    write_all(pty.master, {sent.begin(), sent.begin() + 10});
    ASSERT_TRUE(wait_rx_count(10));  // these wait in the ring
    write_all(pty.master, {sent.begin() + 10, sent.end()});
    int taken = 0;
    while (taken < 3000) {
        const int n = port_await_block(&port, got.data() + taken, 4000 - taken, 100);
        ASSERT_GT(n, 0);
        taken += n;
    }
    EXPECT_EQ(taken, 3000);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));

    // Bytes that come during the wait end it at once.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_all(pty.master, {0x55, 0xAA});
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_await_block(&port, got.data(), 4000, 300), 2);
    EXPECT_LT(seconds_since(start), 1.5);
    late.join();
    EXPECT_EQ(got[0], 0x55);
    EXPECT_EQ(got[1], 0xAA);

    // The other end hangs up: the wait ends well before its time.
    std::thread hang_up([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(pty.master);
        pty.master = -1;
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_await_block(&port, got.data(), 4000, 500), 0);
    EXPECT_LT(seconds_since(start), 2.5);
    hang_up.join();
    EXPECT_EQ(port.modem_status & PORT_CARRIER, 0);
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
    open_port(19200, 17000);
    stop_output();
    const std::vector<uint8_t> big = pattern(17000);
    EXPECT_EQ(port_put_block(&port, big.data(), 17000), 0);
    EXPECT_EQ(port_tx_count(&port), 17000);
    EXPECT_EQ(port_put_byte(&port, 0), -1);
}

}  // namespace
