// Output pacing on a real pty: the kernel holds at most about 50 ms of line
// time, and port_flush_tx discards the ring only.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "serial/port_fixture.h"

namespace {

// What waits on fd now, without waiting.
std::vector<uint8_t> read_now(int fd) {
    std::vector<uint8_t> got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return got;
        uint8_t buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return got;
        got.insert(got.end(), buffer, buffer + n);
    }
}

class PortOutput : public PtyPort {
protected:
    // Lets the port run for `hundredths` while the test reads the master
    // side as fast as it can; returns what arrived.
    std::vector<uint8_t> run_and_read(int hundredths) {
        std::vector<uint8_t> got;
        const auto start = std::chrono::steady_clock::now();
        while (seconds_since(start) < hundredths / 100.0) {
            port_wait(&port, 1, 0);
            const auto part = read_now(pty.master);
            got.insert(got.end(), part.begin(), part.end());
        }
        return got;
    }
};

// 19200 bit/s: 1920 characters a second, 50 ms is 96 bytes.
constexpr int ALLOWANCE_19200 = 96;

TEST_F(PortOutput, KernelNeverHoldsMoreThanAboutFiftyMilliseconds) {
    open_port("19200N81");
    const std::vector<uint8_t> block = pattern(4096);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(port_put_block(&port, block.data(), 4096), 0);
    std::vector<uint8_t> got;
    double worst_excess = 0;
    while (seconds_since(start) < 0.5) {
        port_wait(&port, 1, 0);
        const auto part = read_now(pty.master);
        got.insert(got.end(), part.begin(), part.end());
        // What left the ring can be no more than the line has sent plus
        // the allowance.
        const double line_sent = 1920.0 * seconds_since(start);
        worst_excess = std::max(worst_excess, double(got.size()) - line_sent);
    }
    EXPECT_LE(worst_excess, ALLOWANCE_19200 + 8);
    RecordProperty("worst_excess", int(worst_excess));
    // The bytes kept flowing during the waits, at about the line rate.
    EXPECT_GE(got.size(), size_t(1920 * 0.5 * 0.8));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), block.begin()));
}

TEST_F(PortOutput, TransmitFlushSparesWhatTheKernelHolds) {
    open_port("19200N81");
    const std::vector<uint8_t> block = pattern(4096);
    ASSERT_EQ(port_put_block(&port, block.data(), 4096), 0);
    port_flush_tx(&port);
    EXPECT_EQ(port_tx_count(&port), 0);
    const auto got = read_for(pty.master, 30);
    EXPECT_GE(got.size(), size_t(16));
    EXPECT_LE(got.size(), size_t(ALLOWANCE_19200 + 8));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), block.begin()));
}

TEST_F(PortOutput, CompletionAckFollowedAtOnceByFlushArrivesWhole) {
    open_port("2400N81");
    port_put_byte(&port, 0x06);
    port_put_byte(&port, 0x08);
    port_put_byte(&port, 0xF7);
    port_flush_tx(&port);
    EXPECT_EQ(read_for(pty.master, 30), (std::vector<uint8_t>{0x06, 0x08, 0xF7}));
}

TEST_F(PortOutput, FlushAfterALongBurstLetsAtMostAboutFiftyMillisecondsThrough) {
    open_port("19200N81", 17000);
    const std::vector<uint8_t> block = pattern(17000);
    ASSERT_EQ(port_put_block(&port, block.data(), 17000), 0);
    const auto before = run_and_read(30);
    ASSERT_GT(before.size(), size_t(300));
    port_flush_tx(&port);
    const auto stale = read_for(pty.master, 30);
    EXPECT_LE(stale.size(), size_t(ALLOWANCE_19200 + 20));
    RecordProperty("stale", int(stale.size()));
    std::vector<uint8_t> all = before;
    all.insert(all.end(), stale.begin(), stale.end());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), block.begin()));
}

TEST_F(PortOutput, TransmitWaitSleepsUntilTheRingHasRoom) {
    open_port("19200N81");
    const std::vector<uint8_t> block = pattern(4096);
    ASSERT_EQ(port_put_block(&port, block.data(), 4096), 0);
    while (port_tx_free(&port) > 0) port_put_byte(&port, 0);  // really full
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_wait(&port, 100, PORT_WAIT_TX), PORT_WAIT_TX);
    EXPECT_LT(seconds_since(start), 0.2);
    EXPECT_GT(port_tx_free(&port), 0);
}

TEST_F(PortOutput, CloseDeliversTheQueuedBytes) {
    open_port("115200N81");
    const std::vector<uint8_t> block = pattern(4000);
    ASSERT_NE(port_put_block(&port, block.data(), 4000), -1);
    port_close(&port);  // about 0.35 s of line time
    EXPECT_EQ(read_for(pty.master, 100, 4000), block);
    port_close(&port);  // a second close does nothing
}

}  // namespace
