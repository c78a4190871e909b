// The receiver's waits at the line's pace, the bytes that are stale when it
// lets the sender go on, and how many failures in a row it allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/receiver.h"
#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "session/session.h"
#include "support/common/test_data.h"
#include "support/scripted/scripted_fixtures.h"
#include "support/scripted/scripted_line.h"
#include "support/scripted/sender_peer.h"

namespace {

class Pace : public ReceivingTest {
protected:
    void TearDown() override {
        port_rate = 0;
        retry_limit = DEFAULT_RETRIES;
        ReceivingTest::TearDown();
    }
};

int count_of(const std::vector<int>& numbers, int number) {
    return int(std::count(numbers.begin(), numbers.end(), number));
}

// ---------------------------------------------------------------- the frame that stops coming

struct PacedCase {
    const char* name;
    int16_t speed;
    int32_t rate;      // the port's rate (-L); 0: the speed
    int32_t cps;       // the pace the peer's frames come at
    int32_t expected;  // hundredths from the cut frame's arrival to the request
};

class PacedDeadline : public Pace, public ::testing::WithParamInterface<PacedCase> {};

// The last block comes 10 bytes short and nothing follows (its EOT is
// lost). A full block is 517 characters on the line; the 507 that came
// (504 of them payload, taken at once) took the line their own time. The
// request comes a second plus twice the frame's time after that (10 s at
// most within a frame) at the port's rate.
TEST_P(PacedDeadline, RequestComesASecondPlusTwiceTheFrameTimeAfterTheLineWentQuiet) {
    const PacedCase& c = GetParam();
    set_speed(c.speed);
    port_rate = c.rate;
    peer.cps = c.cps;
    peer.files = {{"PACE.BIN", pattern(5120, 3), date_of(2027, 1, 4), 0}};  // 10 full blocks
    peer.lose_final_eots = 1;
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 10 && attempt == 0) bytes.resize(bytes.size() - 10);
    };
    int32_t cut_at = -1, request_at = -1;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
        if (cut_at < 0 && p.resend_requests.size() == 1)
            for (const auto& [block, at] : p.schedule_of_blocks)
                if (block == 10) cut_at = at;
        if (request_at < 0 && p.resend_requests.size() == 2) request_at = fake_clock_now();
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 10, 0}));
    ASSERT_GE(cut_at, 0);
    ASSERT_GE(request_at, 0);
    EXPECT_GE(request_at - cut_at, c.expected - 3);
    EXPECT_LE(request_at - cut_at, c.expected + 5);
}

// 504 payload characters: 2.10 s at 2400, 0.27 at 19200, 4.20 at 1200,
// 16.8 at 300. A 517-character frame: 2.16 s, 0.27, 4.31, 17.2.
INSTANTIATE_TEST_SUITE_P(Rates, PacedDeadline,
                         ::testing::Values(PacedCase{"At2400", 2400, 0, 240, 210 + 100 + 2 * 216},
                                           PacedCase{"PortAt19200", 2400, 19200, 1920, 27 + 100 + 2 * 27},
                                           PacedCase{"At1200", 1200, 0, 120, 420 + 100 + 2 * 431},
                                           // Twice 17 s is more than the 10 s a frame may wait.
                                           PacedCase{"At300", 300, 0, 30, 1680 + 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The port at 19200 bit/s, the frames coming at the pace of 2400 and each
// one whole at once (a far end that passes them on in bursts): the first
// gap between two data frames is longer than the port's rate allows and
// fails block 2 once. After that the wait is longer, and the frames'
// measured pace keeps it so: no other block fails.
TEST_F(Pace, LineSlowerThanItsRateIsLearnt) {
    port_rate = 19200;
    peer.files = {{"SLOW.BIN", pattern(5120, 4), date_of(2027, 1, 4), 0}};
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 2, 0}));
}

// When the sender's frame number `index` (in the order they went out) was
// put on the line, after which the line carries only an EOT every 5 s, and
// when the receiver's second ResendRequest came (-1: not yet).
struct AfterFrame {
    int32_t sent = -1;
    int32_t request = -1;
};

void watch_after_frame(SenderPeer& peer, size_t index, AfterFrame* seen) {
    peer.on_visit = [index, seen](SenderPeer& p, ScriptedLine& line) {
        if (seen->sent < 0 && p.schedule_of_blocks.size() > index) {
            seen->sent = p.schedule_of_blocks[index].second;
            for (int32_t at = 500; at <= 60000; at += 500) line.deliver_after(at, {EOT});
        }
        if (seen->request < 0 && p.resend_requests.size() == 2) seen->request = fake_clock_now();
    };
}

// A frame cut short, then nothing but the sender's EOT every 5 s: the EOT
// after a silence is no sign of the line carrying the frame, and the
// request comes at the paced limit, not 10 s after the last EOT.
TEST_F(Pace, RepeatedEotDoesNotHoldTheFrame) {
    peer.files = {{"TRICKLE.BIN", letters(3000), date_of(2027, 1, 4), 0}};
    peer.lose_final_eots = 1;
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 1 && attempt == 0) bytes.resize(100);
        if (block > 1 && attempt == 0) bytes.clear();
    };
    AfterFrame cut;
    watch_after_frame(peer, 1, &cut);
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    const int32_t cut_at = cut.sent, request_at = cut.request;
    ASSERT_GE(request_at, 0);
    // 97 payload characters (0.41 s), then 1 s plus twice 2.16 s.
    EXPECT_GE(request_at - cut_at, 41 + 100 + 2 * 216 - 3);
    EXPECT_LE(request_at - cut_at, 41 + 100 + 2 * 216 + 5);
}

// A damaged frame whose payload is full of frame starts for the block
// wanted and SizeNotices, and then nothing but the sender's EOT every 5 s:
// each of those frame starts, hunted again, would wait for bytes that are
// not coming, and each SizeNotice begin the wait afresh.
// The request comes at the paced limit after the frame, not 20 s later.
TEST_F(Pace, FrameStartsInADamagedFrameWaitOnlyThePacedLimit) {
    std::vector<uint8_t> starts = letters(3000);
    for (size_t at = 512 + 7; at + 25 < 1024; at += 40) {
        starts[at] = SOH;
        starts[at + 1] = 2;
        starts[at + 2] = 0xFD;
        // and a SizeNotice of 256: each one begins the hunt afresh
        const uint8_t notice[5] = {STX, ENQ, HAIL, 0x01, 0x00};
        std::copy(notice, notice + 5, starts.begin() + long(at + 20));
    }
    peer.files = {{"STARTS.BIN", starts, date_of(2027, 1, 4), 0}};
    peer.lose_final_eots = 1;
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) break_frame_check(bytes);
        if (block > 2 && attempt == 0) bytes.clear();
    };
    AfterFrame damaged;
    watch_after_frame(peer, 2, &damaged);
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    const int32_t damaged_at = damaged.sent, request_at = damaged.request;
    ASSERT_GE(request_at, 0);
    // The frame's 517 characters (2.16 s), then 1 s plus twice that, and
    // less than a second more for the last frame start among them (11.6 s
    // when each of them waited for bytes at the pace on its own).
    EXPECT_LE(request_at - damaged_at, 216 + 100 + 2 * 216 + 120);
}

// Before the header the 20 s hold: the sender's batch end may follow a
// HAIL that came alone only 3 s later.
TEST_F(Pace, HeaderIsAwaitedTheWholeFrameWait) {
    scripted_line().deliver({HAIL});
    EXPECT_EQ(receive_file(), Received::stopped);  // nothing follows: no answer from the sender
    const std::vector<uint8_t>& sent = scripted_line().sent;
    ASSERT_GE(sent.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 6),
              (std::vector<uint8_t>{RESEND, 0x00, 0xFF, RESEND, 0x00, 0xFF}));
    EXPECT_EQ(status_line_text(), "No answer from sender");
    // 20 s to the second request, then 60 s of asking.
    EXPECT_GE(fake_clock_now() - 100000, timeouts::FRAME_WAIT + timeouts::RESYNC_LIMIT);
}

// ---------------------------------------------------------------- stale bytes

// A damaged copy of the block asked for reaches the receiver as its
// ReadySignal goes out, before the sender can have heard it: it was sent
// before, and costs nothing. Read, its failed check would have had the
// block asked for a second time.
TEST_F(Pace, BytesInBeforeTheReadySignalWentOutCostNothing) {
    peer.files = {{"STALE.BIN", letters(3000), date_of(2027, 1, 4), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) break_frame_check(bytes);
    };
    bool delivered = false;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
        if (delivered || p.ready_signals != 1) return;
        delivered = true;
        std::vector<uint8_t> stale = frame_bytes(2, letters(512));
        break_frame_check(stale);
        line.deliver(stale);
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    ASSERT_TRUE(delivered);
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 2, 0}));
}

// Stale bytes after the ReadySignal (the sender's frames from before it,
// held up on the way) hold RecoveryCall look-alikes: in a frame whose
// check fails, and among other bytes. None is answered with another
// ReadySignal: a stray one would end the sender's wait of a later recovery
// too soon.
TEST_F(Pace, RecoveryCallsInStaleBytesAreNotAnswered) {
    peer.files = {{"CALLS.BIN", letters(3000), date_of(2027, 1, 4), 0}};
    peer.ready_delay = 100;  // the stale bytes come first
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) break_frame_check(bytes);
    };
    bool delivered = false;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
        if (delivered || p.ready_signals != 1) return;
        delivered = true;
        std::vector<uint8_t> payload = letters(512);
        for (size_t at = 20; at + 3 < payload.size(); at += 60)
            std::copy(std::begin(RecoveryCall), std::end(RecoveryCall), payload.begin() + long(at));
        std::vector<uint8_t> stale = frame_bytes(3, payload);
        break_frame_check(stale);
        stale.insert(stale.end(), {'x', ACK, ENQ, CAN, 'y', 'z'});
        line.deliver_after(10, stale);
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    ASSERT_TRUE(delivered);
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.ready_signals, 1);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 2, 0}));
}

// At 2400 bit/s the ring is empty between two bytes of a stream that goes
// on: the ReadySignal waits until the line has been quiet a few
// characters' time, after the last stale byte.
TEST_F(Pace, ReadySignalWaitsForTheStaleStreamToEnd) {
    peer.files = {{"QUIET.BIN", letters(3000), date_of(2027, 1, 4), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) break_frame_check(bytes);
    };
    int32_t last_stale = -1, ready_at = -1;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
        if (last_stale < 0 && p.recovery_calls == 1) {
            // Behind the RecoveryCall, a byte a hundredth for a second.
            for (int32_t t = 1; t <= 100; ++t) line.deliver_after(p.recovery_delay + t, {0x55});
            last_stale = fake_clock_now() + p.recovery_delay + 100;
        }
        if (ready_at < 0 && p.ready_signals == 1) ready_at = fake_clock_now();
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    ASSERT_GE(ready_at, 0);
    EXPECT_GT(ready_at, last_stale);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 2, 0}));
}

// ---------------------------------------------------------------- --retries

struct RetriesCase {
    const char* name;
    int32_t retries;
    int32_t block;   // the block that goes wrong (0: the header)
    int broken;      // its first transmissions damaged
    int cleared;     // then this many lost altogether, with everything after it
    bool delivered;  // the file arrives; otherwise "2 many errors"
    int requests;    // ResendRequests for the block (the header's after the start signal)
};

class RetriesLimit : public Pace, public ::testing::WithParamInterface<RetriesCase> {};

// A damaged frame of the block wanted is a frame on the line: those count
// against --retries. A transmission that never comes (the line brings
// nothing but the recovery's handshake) counts against the default as
// well, whatever --retries says.
TEST_P(RetriesLimit, FailuresInARowUpToTheLimit) {
    const RetriesCase& c = GetParam();
    retry_limit = c.retries;
    peer.files = {{"TRIES.BIN", pattern(3000, 9), date_of(2027, 1, 4), 0}};
    peer.mangle = [&c](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block != c.block) return;
        if (attempt < c.broken) break_frame_check(bytes);
        if (attempt >= c.broken && attempt < c.broken + c.cleared) bytes.clear();
    };
    // Lost with the block: what follows it, EOT included (the RecoveryCall
    // is three bytes, a frame more, the EOT one).
    peer.on_visit = [&c](SenderPeer& p, ScriptedLine& line) {
        const int attempt = p.attempts.count(c.block) ? p.attempts[c.block] - 1 : -1;
        if (attempt < c.broken || attempt >= c.broken + c.cleared) return;
        int32_t from = -1;
        for (const auto& [block, at] : p.schedule_of_blocks)
            if (block == c.block) from = at;
        if (from < 0) return;
        auto& due = line.scheduled;
        due.erase(
            std::remove_if(due.begin(), due.end(),
                           [from](const ScriptedLine::Delivery& d) { return d.at >= from && d.bytes.size() != 3; }),
            due.end());
    };
    sender_peer_attach(peer);

    const Received got = receive_file();

    EXPECT_EQ(got, c.delivered ? Received::file : Received::stopped);
    if (c.delivered) {
        EXPECT_EQ(exit_status, 0);
    } else {
        EXPECT_EQ(status_line_text(), "2 many errors");
        EXPECT_TRUE(sent_ends_with(abort_signal_bytes()));
    }
    const int asked = count_of(peer.resend_requests, c.block) - (c.block == 0 ? 1 : 0);
    EXPECT_EQ(asked, c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetriesLimit,
                         ::testing::Values(
                             // The default: the fourth failure in a row ends the file, the
                             // fourteenth before its first frame.
                             RetriesCase{"DefaultThreeAreSurvived", DEFAULT_RETRIES, 2, 3, 0, true, 3},
                             RetriesCase{"DefaultFourthEnds", DEFAULT_RETRIES, 2, 4, 0, false, 3},
                             RetriesCase{"DefaultHeaderThirteenSurvived", DEFAULT_RETRIES, 0, 13, 0, true, 13},
                             RetriesCase{"DefaultHeaderFourteenthEnds", DEFAULT_RETRIES, 0, 14, 0, false, 13},
                             RetriesCase{"EightSevenSurvived", 8, 2, 7, 0, true, 7},
                             RetriesCase{"EightEighthEnds", 8, 2, 8, 0, false, 7},
                             RetriesCase{"EightHeaderSeventeenSurvived", 8, 0, 17, 0, true, 17},
                             RetriesCase{"EightHeaderEighteenthEnds", 8, 0, 18, 0, false, 17},
                             RetriesCase{"ThousandHundredSurvived", 1000, 2, 100, 0, true, 100},
                             // A line that brings nothing: four, whatever the limit.
                             RetriesCase{"ThousandLineBringsNothing", 1000, 2, 0, 1000, false, 3},
                             RetriesCase{"ThousandThreeOfNothingSurvived", 1000, 2, 0, 3, true, 3},
                             // Damaged frames and then nothing: only the failures with nothing
                             // on the line are held to the default.
                             RetriesCase{"TwentyTenDamagedThreeLost", 20, 2, 10, 3, true, 13},
                             RetriesCase{"TwentyTenDamagedFourLost", 20, 2, 10, 4, false, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever --retries allows, a line that goes silent ends as it does
// without it: the sender stops answering, and the resynchronisation gives
// up after a minute without a byte.
TEST_F(Pace, SilentLineEndsWithinTheDefaultBoundsWhateverTheLimit) {
    for (const int32_t retries : {DEFAULT_RETRIES, 20, MAX_RETRIES}) {
        SCOPED_TRACE(retries);
        TearDown();
        SetUp();
        peer = SenderPeer{};
        retry_limit = retries;
        peer.files = {{"GONE.BIN", pattern(3000, 10), date_of(2027, 1, 4), 0}};
        int32_t silent_from = -1;
        peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
            // Gone once block 2 has come: nothing more on the line.
            if (silent_from < 0 && p.schedule_of_blocks.size() > 2 &&
                fake_clock_now() >= p.schedule_of_blocks[2].second) {
                silent_from = p.schedule_of_blocks[3].second;
                p.recovery_delay = 1 << 30;
            }
            if (silent_from >= 0)
                line.scheduled.erase(
                    std::remove_if(line.scheduled.begin(), line.scheduled.end(),
                                   [&](const ScriptedLine::Delivery& d) { return d.at >= silent_from; }),
                    line.scheduled.end());
        };
        sender_peer_attach(peer);

        EXPECT_EQ(receive_file(), Received::stopped);

        EXPECT_EQ(status_line_text(), "No answer from sender");
        ASSERT_GE(silent_from, 0);
        // The paced limit (5.3 s at 2400), then a minute of asking.
        EXPECT_LE(fake_clock_now() - silent_from, 100 + 2 * 216 + timeouts::RESYNC_LIMIT + 500);
    }
}

}  // namespace
