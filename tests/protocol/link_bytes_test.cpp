// receive_byte on a real pty through the termios port and the real clock.
#include "protocol/link_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "protocol/wire.h"
#include "serial/port.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "system/clock.h"

namespace {

// Real time passes here, so the tests check ranges of hundredths where the scripted ones check
// exact values.
class LinkBytesPty : public ::testing::Test {
protected:
    PtyPair pty;
    void SetUp() override {
        pty = pty_open();
        port_set_buffers(&com_port, RX_RING_SIZE, TX_RING_CRC);
        ASSERT_EQ(port_open(&com_port, pty.slave_path.c_str(), 2400, PORT_LOCAL), 0);
        ASSERT_TRUE(carrier_present());
    }
    void TearDown() override {
        port_close(&com_port);
        pty_close(pty);
    }
};

}  // namespace

TEST_F(LinkBytesPty, WaitingByteIsReturnedEvenAfterCarrierLoss) {
    write_all(pty.master, {0x41});
    // Both polling loops share this one limit, 3 seconds in all, so a failure ends the test
    // instead of hanging it.
    const int32_t limit = clock_now() + 300;
    while (port_rx_count(&com_port) == 0 && clock_now() - limit < 0) port_wait(&com_port, 10, PORT_WAIT_RX);
    ASSERT_EQ(port_rx_count(&com_port), 1);

    close(pty.master);  // the other end hangs up
    // The descriptor is already closed, so TearDown must not hand its old number to pty_close.
    pty.master = -1;
    while (carrier_present() && clock_now() - limit < 0) port_wait(&com_port, 10, 0);
    ASSERT_FALSE(carrier_present());

    EXPECT_EQ(receive_byte(5), 0x41);
    const int32_t start = clock_now();
    EXPECT_EQ(receive_byte(5), -1);
    // Half a second at most, against a time-out of 5, shows that the lost carrier ended the wait.
    EXPECT_LT(clock_now() - start, 50);
}

TEST_F(LinkBytesPty, ByteFFIs255) {
    write_all(pty.master, {0xFF, 0x00});
    EXPECT_EQ(receive_byte(2), 255);
    EXPECT_EQ(receive_byte(2), 0);
}

TEST_F(LinkBytesPty, TimeOutZeroNeverWaits) {
    const int32_t start = clock_now();
    EXPECT_EQ(receive_byte(0), -1);
    EXPECT_LT(clock_now() - start, 5);
}

TEST_F(LinkBytesPty, TimeOutIsHonouredAndAByteEndsTheWait) {
    int32_t start = clock_now();
    EXPECT_EQ(receive_byte(1), -1);
    EXPECT_GE(clock_now() - start, 100);
    EXPECT_LT(clock_now() - start, 150);

    // The peer writes after 300 ms, about 30 hundredths, while the main thread is waiting in
    // receive_byte.
    std::thread peer([fd = pty.master] {
        usleep(300000);
        write_all(fd, {0x5A});
    });
    start = clock_now();
    EXPECT_EQ(receive_byte(5), 0x5A);
    const int32_t waited = clock_now() - start;
    peer.join();
    // The bound is below 30 because the peer's sleep may begin before start is read.
    EXPECT_GE(waited, 25);
    // Well short of the 500 of a full time-out, so the byte itself ended the wait.
    EXPECT_LT(waited, 200);
}
