// The sender's bounds: a receiver that gives up or goes away ends the batch,
// and the batch end is tried for a bounded time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/link_bytes.h"
#include "protocol/sender.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/session.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"
#include "support/scripted/receiver_peer.h"
#include "support/scripted/scripted_fixtures.h"
#include "support/scripted/sender_peer.h"

namespace {

using Kind = SenderEvent::Kind;

class SenderBounds : public SendingTest {
protected:
    // The receiver falls silent for good once `when` holds.
    void silence_when(std::function<bool(const ReceiverPeer&, const SenderEvent&)> when) {
        peer.script = [this, when](ReceiverPeer& p, const SenderEvent& e) {
            if (!gone && when(p, e)) {
                gone = true;
                gone_at = fake_clock_now();
            }
            return gone;
        };
    }
    bool gone = false;
    int32_t gone_at = -1;
};

TEST_F(SenderBounds, AbortSignalMidFileEndsTheBatch) {
    make("a.dat", 20000);
    make("b.dat", 100);
    peer.script = [](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::frame && !e.header && e.number == 3) p.reply(abort_signal_bytes());
        return false;
    };
    EXPECT_EQ(run_send_session({"a.dat", "b.dat"}), 1);
    EXPECT_EQ(status_line_text(), "Receiver aborted");
    // The stream stops within a few frames; b.dat is never announced and no
    // batch end follows.
    EXPECT_LT(peer.data_frames().size(), 10u);
    EXPECT_EQ(peer.count(Kind::hail), 1);
    EXPECT_EQ(peer.count(Kind::eot), 0);
}

TEST_F(SenderBounds, AbortSignalWhileWaitingForTheStartEndsTheBatch) {
    make("a.dat", 100);
    peer.script = [](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind != Kind::hail) return false;
        p.reply(abort_signal_bytes());  // the receiver's operator gave up at once
        return true;
    };
    EXPECT_EQ(run_send_session({"a.dat", "a.dat"}), 1);
    EXPECT_EQ(status_line_text(), "Receiver aborted");
    EXPECT_LT(fake_clock_now() - t0, 1000);
}

// A frame takes seconds on a slow line (a 16 KB block at 19200: 8.5 s),
// and the sender spends them waiting for room in its ring. The AbortSignal
// that comes meanwhile is heard within half a second, whatever the rate
// and the block size, and nothing queued is left to drain at the close.
struct AbortCase {
    const char* name;
    int16_t speed;
    int tx_ring;
    int32_t cps;
    int32_t delay;  // hundredths after the first data frame's end
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class SenderHearsAbort : public SendingTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(SenderHearsAbort, WhileAFrameWaitsForRoomWithinHalfASecond) {
    const AbortCase& c = GetParam();
    line_speed = c.speed;
    port_set_buffers(&com_port, RX_RING_SIZE, c.tx_ring);
    port_open(&com_port, "scripted", 0, 0);
    scripted_line().cps = c.cps;
    make("big.dat", 200000);
    int32_t abort_at = -1;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (abort_at < 0 && e.kind == Kind::frame && !e.header && e.number == 1) {
            abort_at = fake_clock_now() + c.delay;
            p.reply_after(c.delay, abort_signal_bytes());
        }
        return false;
    };
    EXPECT_EQ(run_send_session({"big.dat"}), 1);
    EXPECT_EQ(status_line_text(), "Receiver aborted");
    ASSERT_GE(abort_at, 0);
    EXPECT_LE(fake_clock_now() - abort_at, 50) << "the sender went on after the AbortSignal";
    EXPECT_TRUE(scripted_line().tx.empty()) << "left queued for the close to drain";
}

INSTANTIATE_TEST_SUITE_P(Rates, SenderHearsAbort,
                         ::testing::Values(AbortCase{"Crc2400", 2400, TX_RING_CRC, 240, 37},
                                           AbortCase{"Arq19200", 19200, TX_RING_ARQ, 1920, 5},
                                           AbortCase{"Arq19200Late", 19200, TX_RING_ARQ, 1920, 611},
                                           AbortCase{"Arq9600", 9600, TX_RING_ARQ, 960, 250}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that answered and then went silent (a three-wire line: no
// carrier drop tells) costs one wait, not one per file.
struct GoneCase {
    const char* name;
    std::function<bool(const ReceiverPeer&, const SenderEvent&)> when;
    int32_t wait;  // the wait that runs out
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class ReceiverGone : public SenderBounds, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ReceiverGone, EndsTheBatchAfterOneSilentWait) {
    const GoneCase& c = GetParam();
    for (const char* name : {"a.dat", "b.dat", "c.dat"}) make(name, 3000);
    silence_when(c.when);
    EXPECT_EQ(run_send_session({"a.dat", "b.dat", "c.dat"}), 1);
    EXPECT_EQ(status_line_text(), "Receiver not answering");
    ASSERT_GE(gone_at, 0);
    const int32_t elapsed = fake_clock_now() - gone_at;
    EXPECT_GE(elapsed, c.wait - 100);   // the deadline was set as the event left
    EXPECT_LT(elapsed, c.wait + 1000);  // and the streaming before it
    // c.dat is never announced, no batch end is sent.
    int headers = 0;
    for (const auto& e : peer.of_kind(Kind::frame)) headers += e.header ? 1 : 0;
    EXPECT_EQ(headers, c.wait == timeouts::START_WAIT ? 1 : 2);
    EXPECT_EQ(peer.eots_after_frames().size(), c.wait == timeouts::START_WAIT ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Sender, ReceiverGone,
                         ::testing::Values(
                             // After the first file: the second file's start wait passes in silence.
                             GoneCase{"BeforeTheSecondFile",
                                      [](const ReceiverPeer& p, const SenderEvent&) { return p.files_completed == 1; },
                                      timeouts::START_WAIT},
                             // During the second file: its CompletionAck never comes.
                             GoneCase{"DuringTheSecondFile",
                                      [](const ReceiverPeer& p, const SenderEvent& e) {
                                          return p.files_completed == 1 && e.kind == Kind::frame && e.header;
                                      },
                                      timeouts::COMPLETION_WAIT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderBounds, ReceiverSilentFromTheStartCostsEachFileItsStartWait) {
    make("a.dat", 100);
    make("b.dat", 100);
    peer.answer = false;
    peer.script = [](ReceiverPeer&, const SenderEvent&) { return true; };
    EXPECT_EQ(run_send_session({"a.dat", "b.dat"}), 1);
    // Both files waited their 60 s; then the batch end was tried for 30 s.
    EXPECT_GE(fake_clock_now() - t0, 2 * timeouts::START_WAIT + timeouts::BATCH_END_LIMIT);
    EXPECT_LT(fake_clock_now() - t0, 2 * timeouts::START_WAIT + timeouts::BATCH_END_LIMIT + 2000);
}

TEST_F(SenderBounds, ReceiverThatTalksButNeverConfirmsFailsOnlyThatFile) {
    make("a.dat", 3000);
    make("b.dat", 100);
    // a.dat's EOTs are never confirmed, but the receiver is there: it keeps
    // sending stray bytes.
    bool first_eot = true;
    int headers = 0;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::frame && e.header) ++headers;
        if (e.kind != Kind::eot || headers != 1) return false;
        if (first_eot)
            for (int32_t t = 1000; t <= 10000; t += 1000) p.reply_after(t, {'x'});
        first_eot = false;
        return true;
    };
    EXPECT_EQ(run_send_session({"a.dat", "b.dat"}), 1);
    EXPECT_EQ(peer.files_completed, 1);  // b.dat went through
}

// A line that takes nothing more (CTS held low for good, a receiver gone on
// a line with flow control) is given up after a minute, like a hang-up.
TEST_F(SenderBounds, LineThatTakesNothingIsGivenUpAfterAMinute) {
    make("a.dat", 20000);
    int32_t stalled_at = -1;
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
        if (stalled_at < 0 && e.kind == Kind::frame && !e.header && e.number == 2) {
            scripted_line().cts_low = true;
            stalled_at = fake_clock_now();
        }
        return false;
    };
    SendRun run;
    EXPECT_EQ(send_file("a.dat", "a.dat", run), Sent::failed);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(status_line_text(), "Line stalled");
    EXPECT_FALSE(carrier_present());  // the session ends the run as on a hang-up
    ASSERT_GE(stalled_at, 0);
    EXPECT_GE(fake_clock_now() - stalled_at, timeouts::TX_STALL_LIMIT);
    EXPECT_LT(fake_clock_now() - stalled_at, timeouts::TX_STALL_LIMIT + 1000);
}

TEST_F(SenderBounds, UnansweredBatchEndIsTriedForThirtySecondsAndKeepsExitCodeZero) {
    make("a.dat", 100);
    // The receiver takes the file, then hears nothing more.
    peer.script = [](ReceiverPeer& p, const SenderEvent&) { return p.files_completed == 1; };
    EXPECT_EQ(run_send_session({"a.dat"}), 0);
    EXPECT_EQ(status_line_text(), "Batch end not acknowledged");
    const auto hails = peer.of_kind(Kind::hail);
    ASSERT_GE(hails.size(), 2u);
    EXPECT_GE(fake_clock_now() - hails[1].at, timeouts::BATCH_END_LIMIT - timeouts::BATCH_ACK_WAIT);
    EXPECT_LE(fake_clock_now() - hails[1].at, timeouts::BATCH_END_LIMIT + timeouts::BATCH_ACK_WAIT);
}

}  // namespace
