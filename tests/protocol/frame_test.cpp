// send_frame on a real pty through the termios port.
#include "protocol/frame.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <numeric>
#include <thread>
#include <vector>

#include "protocol/block_check.h"
#include "protocol/block_state.h"
#include "protocol/wire.h"
#include "serial/port.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/sender_peer_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FramePty : public ::testing::Test {
protected:
    PtyPair pty;
    void SetUp() override {
        pty = pty_open();
        port_set_buffers(&com_port, RX_RING_SIZE, TX_RING_CRC);
        ASSERT_EQ(port_open(&com_port, pty.slave_path.c_str(), 19200, PORT_LOCAL), 0);
        bytes_before = 0;
    }
    void TearDown() override {
        port_close(&com_port);
        pty_close(pty);
    }
};

}  // namespace

TEST_F(FramePty, WholeFrameReachesTheLine) {
    Bytes payload(512);
    std::iota(payload.begin(), payload.end(), uint8_t(0));
    block_size = 512;
    send_frame(payload.data(), 258);
    port_close(&com_port);  // lets the queued bytes reach the line
    const Bytes got = read_for(pty.master, 300, 517);
    EXPECT_EQ(got, frame_bytes(0x02, payload));
}

// Earlier frames fill the ring (the line has stopped taking output, as a
// cable whose far end is behind does); a "C" from the other end while the
// payload is fed in abandons the frame and stays waiting.
TEST_F(FramePty, WaitingCAbandonsTheFrame) {
    ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);
    const Bytes filler(4000, 0x55);
    ASSERT_NE(port_put_block(&com_port, filler.data(), 4000), -1);
    Bytes received;
    std::thread peer([&] {
        received = read_for(pty.master, 20);
        write_all(pty.master, {'C'});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tcflow(pty.slave, TCOON);
        const Bytes rest = read_for(pty.master, 120);
        received.insert(received.end(), rest.begin(), rest.end());
    });
    Bytes payload(2048, 0xA5);
    block_size = 2048;
    send_frame(payload.data(), 1);
    EXPECT_EQ(port_peek(&com_port, 0), 'C');
    EXPECT_EQ(port_tx_count(&com_port), 0);
    peer.join();
    // The line carried no byte of the payload: the stream was cut with the
    // kernel's queue.
    EXPECT_LT(received.size(), 4000u);
    EXPECT_EQ(received, Bytes(received.size(), 0x55));
}
