// Bytes that look like the protocol, where they are only payload or left
// over: a HAIL and EOT inside a begun file, frame starts and SizeNotices
// inside stale frames and damaged ones, another file's header, a sender
// that keeps talking but never calls back.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "protocol/receiver.h"
#include "protocol/reception.h"
#include "protocol/wire.h"
#include "session/session.h"
#include "session/settings.h"
#include "support/common/test_data.h"
#include "support/scripted/scripted_fixtures.h"
#include "support/scripted/scripted_line.h"
#include "support/scripted/sender_peer.h"

namespace fs = std::filesystem;

namespace {

using Lookalike = ReceivingTest;

// Runs the session with nothing coming after block `damaged` (as `mangle`
// leaves it) but the sender's EOT, repeated every 5 s. Returns the
// hundredths from that block's start to the receiver's request for it
// (-1: none came); the session must still end 0.
int32_t request_delay_behind_repeated_eots(SenderPeer& peer, int32_t damaged) {
    peer.lose_final_eots = 1;
    int32_t damaged_at = -1, asked_at = -1;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
        if (damaged_at < 0 && int32_t(p.schedule_of_blocks.size()) > damaged) {
            damaged_at = p.schedule_of_blocks[size_t(damaged)].second;
            for (int32_t at = 500; at <= 60000; at += 500) line.deliver_after(at, {EOT});
        }
        if (asked_at < 0 && p.resend_requests.size() == 2) asked_at = fake_clock_now();
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    return asked_at < 0 ? -1 : asked_at - damaged_at;
}

// Bytes made of the protocol's own groups, one after another: frame starts
// for the block the receiver wants, SizeNotices, RecoveryCalls, the batch
// end, ResendRequests, AbortSignal pairs.
std::vector<uint8_t> protocol_groups(size_t length, uint8_t block) {
    const std::vector<std::vector<uint8_t>> groups = {{SOH, block, uint8_t(0xFF - block)},
                                                      {STX, ENQ, HAIL, 0x00, 0x10},
                                                      {ACK, ENQ, CAN},
                                                      {HAIL, EOT},
                                                      {EOT},
                                                      {RESEND, 0x00, 0xFF},
                                                      {ENQ, CAN},
                                                      {HAIL},
                                                      {0xFF, 0xFF}};
    std::vector<uint8_t> out;
    for (size_t i = 0; out.size() < length; ++i) {
        const auto& g = groups[(i * 7 + i / groups.size()) % groups.size()];
        out.insert(out.end(), g.begin(), g.end());
    }
    out.resize(length);
    return out;
}

// The HAIL and EOT of a batch end, met where a file has begun, end nothing.
struct BeganCase {
    const char* name;
    // Changes the first transmission of the header.
    void (*damage)(std::vector<uint8_t>& header);
};

class BatchEndInsideAFile : public ReceivingTest, public ::testing::WithParamInterface<BeganCase> {};

TEST_P(BatchEndInsideAFile, EndsNothingAndTheFileArrives) {
    // 1198 bytes: the header's length field reads AE 04, a HAIL and an EOT.
    peer.files = {{"LOOKS.BIN", protocol_groups(1198, 1), date_of(2021, 2, 3), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 0 && attempt == 0) GetParam().damage(bytes);
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    EXPECT_TRUE(peer.batch_acknowledged);
}

INSTANTIATE_TEST_SUITE_P(Receiver, BatchEndInsideAFile,
                         ::testing::Values(
                             // The SOH lost: 00 FF and then the header, whose first bytes are AE 04.
                             BeganCase{"HeaderWithoutItsStart", [](std::vector<uint8_t>& h) { h.erase(h.begin()); }},
                             // Swallowed on the way, as a telnet server does with FF 40.
                             BeganCase{"HeaderMissingTwoBytes",
                                       [](std::vector<uint8_t>& h) { h.erase(h.begin() + 1, h.begin() + 3); }},
                             // A damaged header, then a HAIL and an EOT among stale bytes.
                             BeganCase{"DamagedHeaderThenBatchEndBytes",
                                       [](std::vector<uint8_t>& h) {
                                           break_frame_check(h);
                                           h.insert(h.end(), {0x33, HAIL, EOT, 0x44});
                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lookalike, BatchEndRightAfterTheAnswerStillEndsTheBatch) {
    sender_peer_attach(peer);  // no files
    EXPECT_EQ(run_receive_session(), 0);
    EXPECT_TRUE(peer.batch_acknowledged);
}

// A byte of noise between the answer and the batch end: the sender's next
// round, after its 3 s wait, still ends it, however the silence before it
// falls across the hunt's reads.
TEST_F(Lookalike, BatchEndAfterNoiseEndsTheBatchOnTheNextRound) {
    for (const int32_t gap : {300, 350, 450, 700}) {
        SCOPED_TRACE(gap);
        TearDown();
        SetUp();
        scripted_line().deliver({HAIL, 0x55, EOT});
        scripted_line().deliver_after(gap, {HAIL, EOT});
        EXPECT_EQ(receive_file(), Received::batch_over);
        EXPECT_EQ(exit_status, 0);
        EXPECT_LT(fake_clock_now() - 100000, gap + 10);  // at that round, not a later one
    }
}

// Stale frames of other blocks after the ReadySignal, their payloads full
// of frame starts for the block wanted, and one cut short: none of it costs
// an error, and the block asked for is taken when it comes.
TEST_F(Lookalike, StaleFramesAfterTheReadySignalCostNothing) {
    peer.files = {{"STALE.BIN", protocol_groups(3000, 2), date_of(2022, 4, 5), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) break_frame_check(bytes);
        if (block == 2 && attempt == 1) {
            const std::vector<uint8_t> payload = protocol_groups(512, 2);
            std::vector<uint8_t> stale = frame_bytes(3, payload);
            const std::vector<uint8_t> four = frame_bytes(4, payload);
            stale.insert(stale.end(), four.begin(), four.begin() + 300);  // cut by the flush
            bytes.insert(bytes.begin(), stale.begin(), stale.end());
        }
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 2, 0}));
}

// A frame start for the block wanted inside a stray run of bytes takes the
// real frame's first bytes as its payload and fails; the real frame is
// found among them all the same.
TEST_F(Lookalike, FalseFrameStartBeforeTheRealFrameCostsNothing) {
    peer.files = {{"FALSE.BIN", letters(2500), date_of(2022, 6, 7), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 3 && attempt == 0) bytes.insert(bytes.begin(), {0x20, SOH, 0x03, 0xFC, 0x41});
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 0}));
}

// A damaged frame of the block wanted is still asked for at once, not at
// the frame deadline.
TEST_F(Lookalike, DamagedFrameIsAskedForAtOnce) {
    peer.files = {{"AGAIN.BIN", letters(2500), date_of(2022, 6, 7), 0}};
    int32_t damaged_at = -1, asked_at = -1;
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 3 && attempt == 0) break_frame_check(bytes);
    };
    peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
        if (damaged_at < 0 && p.schedule_of_blocks.size() > 4) damaged_at = p.schedule_of_blocks[4].second;
        if (asked_at < 0 && p.resend_requests.size() == 2) asked_at = fake_clock_now();
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 3, 0}));
    ASSERT_GE(asked_at, 0);
    EXPECT_LT(asked_at - damaged_at, 400);  // the frame's own time at 240 cps, and the next frame's
}

// The header of another file after this one's was accepted: the sender
// has given it up. Its blocks are not taken for this file's, and the
// exit code says the file did not arrive.
TEST_F(Lookalike, AnotherFilesHeaderEndsTheFileUnreceived) {
    peer.files = {{"FIRST.BIN", letters(3000), date_of(2020, 1, 1), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 1 && attempt == 0) {
            const FileHeader other = peer_header(PeerFile{"SECOND.BIN", letters(3000), 0, 0}, false);
            bytes = header_frame(other);
        }
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 1);
    EXPECT_EQ(status_line_text(), "Sender went on to another file");
    EXPECT_FALSE(fs::exists(dir / "SECOND.BIN"));
    EXPECT_FALSE(fs::exists(dir / "pcord.log"));
}

// A sender still talking behind a long queue is not taken for gone: the
// 60 s bound counts from its last byte. One that talks and never calls
// back is given up after 3 minutes.
TEST_F(Lookalike, ResyncBoundCountsFromTheLastByte) {
    peer.files = {{"SLOWQ.BIN", letters(2000), date_of(2020, 1, 1), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 1 && attempt == 0) break_frame_check(bytes);
    };
    peer.recovery_delay = 100000;  // no RecoveryCall comes in time
    int32_t asked_at = -1;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
        if (asked_at >= 0 || p.resend_requests.size() < 2) return;
        asked_at = fake_clock_now();
        for (int32_t t = 500; t <= 30000; t += 500) line.deliver_after(t, {'q'});
    };
    sender_peer_attach(peer);
    EXPECT_EQ(receive_file(), Received::stopped);
    EXPECT_EQ(status_line_text(), "No answer from sender");
    ASSERT_GE(asked_at, 0);
    const int32_t took = fake_clock_now() - asked_at;
    EXPECT_GE(took, timeouts::RESYNC_HARD_LIMIT);
    EXPECT_LT(took, timeouts::RESYNC_HARD_LIMIT + 500);
}

// A frame cut short, and then a byte every 5 s (the sender's EOT repeats):
// every gap is under 10 s, but the frame fails within its whole bound.
TEST_F(Lookalike, TricklingBytesDoNotHoldAFrameForEver) {
    peer.files = {{"TRICKLE.BIN", letters(3000), date_of(2020, 1, 1), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 1 && attempt == 0) bytes.resize(100);
        if (block > 1 && attempt == 0) bytes.clear();  // nothing else comes
    };
    const int32_t delay = request_delay_behind_repeated_eots(peer, 1);
    expect_received(peer.files[0]);
    ASSERT_GE(delay, 0);
    EXPECT_LE(delay, timeouts::PAYLOAD_STALL + 3 * 512 * 1000 / 2400 + 100);
}

// A damaged frame whose payload is full of frame starts for the block
// wanted, then nothing but the sender's EOT every 5 s: hunting its bytes
// again, each of those frame starts waits for more bytes, and the EOTs feed
// them. The whole hunt ends within one frame wait (it took 95 s).
TEST_F(Lookalike, FrameStartsInADamagedFrameDoNotHoldTheRequestBack) {
    peer.files = {{"STARTS.BIN", protocol_groups(3000, 2), date_of(2020, 1, 1), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) break_frame_check(bytes);
        if (block > 2 && attempt == 0) bytes.clear();
    };
    const int32_t delay = request_delay_behind_repeated_eots(peer, 2);
    expect_received(peer.files[0]);
    ASSERT_GE(delay, 0);
    EXPECT_LE(delay, timeouts::FRAME_WAIT + 500);
}

// A SizeNotice that announces more than the file's block (noise made it)
// is none: the frame behind it is not read as 10017 bytes long, fed by
// repeated EOTs for two minutes.
TEST_F(Lookalike, SizeNoticeLongerThanTheBlockIsNone) {
    peer.files = {{"LONGER.BIN", letters(3000), date_of(2020, 1, 1), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) {
            std::vector<uint8_t> stale = {STX, ENQ, HAIL, 0x27, 0x21};
            const std::vector<uint8_t> other = frame_bytes(0, letters(100));
            stale.insert(stale.end(), other.begin(), other.end());
            break_frame_check(bytes);
            bytes.insert(bytes.begin(), stale.begin(), stale.end());
        }
        if (block > 2 && attempt == 0) bytes.clear();
    };
    const int32_t delay = request_delay_behind_repeated_eots(peer, 2);
    expect_received(peer.files[0]);
    ASSERT_GE(delay, 0);
    EXPECT_LE(delay, timeouts::FRAME_WAIT + 500);
}

// After its CompletionAck the receiver answers a repeated EOT for that
// file with the same CompletionAck while it waits for the next HAIL.
TEST_F(Lookalike, RepeatedEotAfterTheFileIsAnsweredAgain) {
    peer.files = {{"ONE.TXT", letters(100), date_of(2020, 1, 1), 0}};
    sender_peer_attach(peer);
    ReceiveRun run;
    ASSERT_EQ(receive_file(&run), Received::file);
    scripted_line().peer = nullptr;
    scripted_line().sent.clear();
    scripted_line().deliver({EOT});
    scripted_line().deliver_after(100, {EOT});
    scripted_line().deliver_after(200, {HAIL, EOT});
    EXPECT_EQ(receive_file(&run), Received::batch_over);
    const std::vector<uint8_t> ack = {ACK, 2, 0xFD};
    std::vector<uint8_t> expected = ack;
    expected.insert(expected.end(), ack.begin(), ack.end());
    expected.insert(expected.end(), {RESEND, 0x00, 0xFF, ACK, 0x00, 0xFF});
    EXPECT_EQ(scripted_line().sent, expected);
}

// The ReadySignal lost: the sender calls again while the receiver hunts,
// and is answered.
TEST_F(Lookalike, RecoveryCallAfterTheReadySignalIsAnswered) {
    peer.files = {{"LOST.BIN", letters(2500), date_of(2020, 1, 1), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) break_frame_check(bytes);
    };
    bool lost = false;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
        if (lost || p.ready_signals != 1) return;
        lost = true;
        // The ReadySignal never arrived: the sender calls once more.
        line.scheduled.clear();
        p.state = SenderPeer::State::awaiting_ready;
        line.deliver_after(150, {RecoveryCall[0], RecoveryCall[1], RecoveryCall[2]});
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.ready_signals, 2);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 2, 0}));
}

}  // namespace
