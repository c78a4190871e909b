// process_replies on its own: which replies move the sender, and the
// recovery handshake's waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/sender.h"
#include "protocol/wire.h"
#include "serial/port.h"
#include "session/settings.h"
#include "support/scripted/receiver_peer.h"

namespace {

using Kind = SenderEvent::Kind;

class RepliesTest : public ::testing::Test {
protected:
    ReceiverPeer peer;
    int32_t t0 = 0;

    void SetUp() override {
        scripted_reset();
        com_port = AsyncPort{};
        line_speed = 2400;
        port_set_buffers(&com_port, RX_RING_SIZE, TX_RING_CRC);
        port_open(&com_port, "scripted", 0, 0);
        receiver_peer_attach(peer);
        replies_reset();
        t0 = fake_clock_now();
    }
    void TearDown() override { scripted_line().peer = nullptr; }

    // Bytes the sender put on the line.
    std::vector<uint8_t> sent() const { return scripted_line().sent; }
    int calls() const { return peer.count(Kind::recovery_call); }
};

struct ReplyCase {
    const char* name;
    int32_t next_block;
    int32_t block_count;
    std::vector<uint8_t> waiting;  // in the receive ring at the call
    int32_t want_next;
    int32_t want_done;      // done_mark starts at -7
    std::string want_line;  // what the sender sent
    int32_t want_elapsed;   // hundredths (ReadySignal comes 10 after a call)
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTable : public RepliesTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, Case) {
    const ReplyCase& c = GetParam();
    next_block = c.next_block;
    done_mark = -7;
    scripted_line().deliver(c.waiting);
    process_replies(c.block_count);
    EXPECT_EQ(next_block, c.want_next);
    EXPECT_EQ(done_mark, c.want_done);
    EXPECT_EQ(peer.summary(), c.want_line);
    EXPECT_EQ(fake_clock_now() - t0, c.want_elapsed);
    EXPECT_TRUE(scripted_line().rx.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"NothingWaitingReturnsAtOnce", 5, 10, {}, 5, -7, "", 0},
        ReplyCase{"CompletionAckSetsDoneMark", 11, 10, {ACK, 11, 0xF4}, 11, 11, "", 0},
        ReplyCase{"CompletionAckBadComplementDropped", 11, 10, {ACK, 11, 0x00}, 11, -7, "", 0},
        ReplyCase{"ResendBadComplementDropped", 5, 10, {'C', 3, 0x00}, 5, -7, "", 0},
        ReplyCase{"StrayBytesBeforeAReplySkipped", 11, 10, {'x', 0x00, 0xFF, ACK, 11, 0xF4}, 11, 11, "", 0},
        ReplyCase{"ResendMidFileSetsBack", 7, 10, {'C', 4, 0xFB}, 4, 3, "RecoveryCall", 10},
        ReplyCase{"ResendWidensFrom300To266", 300, 400, {'C', 10, 0xF5}, 266, 265, "RecoveryCall", 10},
        ReplyCase{"AckWidensFrom260To256", 260, 300, {ACK, 0, 0xFF}, 260, 256, "", 0},
        ReplyCase{"ResendNamingABlockAheadIgnored", 3, 10, {'C', 10, 0xF5}, 3, -7, "", 0},
        ReplyCase{"AckNamingABlockAheadIgnored", 3, 10, {ACK, 10, 0xF5}, 3, -7, "", 0},
        ReplyCase{"ResendForBlockZero", 4, 10, {'C', 0, 0xFF}, 0, -1, "RecoveryCall", 10},
        ReplyCase{"ResendForTheLastBlockAfterAllOut", 11, 10, {'C', 10, 0xF5}, 10, 9, "RecoveryCall", 10},
        ReplyCase{"ResendForTheBlockAfterTheLastRepeatsEot", 11, 10, {'C', 11, 0xF4}, 11, 10, "EOT RecoveryCall", 10},
        // A missing byte counts as 0xFF after 15 s: "C", 0x00 reads as a
        // request for the latest block numbered 0x00 (here the header).
        ReplyCase{"CutShortAfterZeroIsARequestForBlockZero", 5, 10, {'C', 0}, 0, -1, "RecoveryCall", 1500 + 10},
        ReplyCase{"KindByteAloneDroppedAfterTwoWaits", 5, 10, {'C'}, 5, -7, "", 3000}),
    [](const auto& info) { return std::string(info.param.name); });

// The recovery's waits, with no default ReadySignal.
class RecoveryTest : public RepliesTest {
protected:
    void SetUp() override {
        RepliesTest::SetUp();
        peer.answer = false;
        next_block = 8;
        done_mark = 7;
    }
    void request(int32_t k) { scripted_line().deliver(resend_request(k)); }
};

TEST_F(RecoveryTest, NoReadySignalWithinThirtySecondsCarriesOnFromBlockK) {
    request(5);
    process_replies(10);
    EXPECT_EQ(fake_clock_now() - t0, 3000);
    EXPECT_EQ(next_block, 5);
    EXPECT_EQ(done_mark, 4);
    EXPECT_EQ(calls(), 1);
}

TEST_F(RecoveryTest, OtherBytesDuringTheWaitAreDroppedEvenACompletionAck) {
    request(5);
    scripted_line().deliver_after(100, completion_ack(11));
    scripted_line().deliver_after(150, {'C', 5, 0xFA});  // a "C" before 2 s: no second call
    process_replies(10);
    EXPECT_EQ(fake_clock_now() - t0, 3050);  // the limit is tested between 1 s reads
    EXPECT_EQ(done_mark, 4);
    EXPECT_EQ(calls(), 1);
}

TEST_F(RecoveryTest, RepeatedRequestsDrawARecoveryCallAtMostEveryTwoSeconds) {
    request(5);
    for (int32_t at : {150, 250, 350, 440}) scripted_line().deliver_after(at, {'C', 5, 0xFA});
    scripted_line().deliver_after(500, {ReadySignal});
    process_replies(10);
    EXPECT_EQ(calls(), 2);  // the first, and one for the "C" at 2.5 s
    const auto call = peer.of_kind(Kind::recovery_call);
    EXPECT_EQ(call[1].at - t0, 250);
    EXPECT_EQ(fake_clock_now() - t0, 500);
    EXPECT_TRUE(scripted_line().rx.empty());  // the ReadySignal's flush
}

// A reply met during the wait is read whole: a 0x01 inside it is no
// ReadySignal; a SOH outside one is.
struct WaitCase {
    const char* name;
    std::vector<uint8_t> at_one_second;  // arrives 1 s after the request
    int32_t ready_at;                    // a lone SOH arrives then (-1: none)
    int32_t want_elapsed;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class RecoveryWait : public RecoveryTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(RecoveryWait, EndsOnlyOnTheReadySignal) {
    const WaitCase& c = GetParam();
    request(5);
    scripted_line().deliver_after(100, c.at_one_second);
    if (c.ready_at >= 0) scripted_line().deliver_after(c.ready_at, {ReadySignal});
    process_replies(10);
    EXPECT_EQ(fake_clock_now() - t0, c.want_elapsed);
    EXPECT_EQ(next_block, 5);
    EXPECT_FALSE(receiver_gave_up());
}

INSTANTIATE_TEST_SUITE_P(Replies, RecoveryWait,
                         ::testing::Values(WaitCase{"RequestForBlockOne", {'C', 0x01, 0xFE}, 500, 500},
                                           WaitCase{"RequestForBlock254", {'C', 0xFE, 0x01}, 500, 500},
                                           WaitCase{"CompletionAckWithComplementOne", {ACK, 0xFE, 0x01}, 500, 500},
                                           // "C" then the ReadySignal alone: the SOH completes no reply.
                                           WaitCase{"StrayCBeforeTheReadySignal", {'C', SOH}, -1, 200},
                                           WaitCase{"ReadySignalBehindARequest", {'C', 0x05, 0xFA, SOH}, -1, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecoveryTest, AbortSignalEndsTheWait) {
    request(5);
    std::vector<uint8_t> abort;
    for (int i = 0; i < ABORT_PAIRS; ++i) abort.insert(abort.end(), {ENQ, CAN});
    scripted_line().deliver_after(100, abort);
    process_replies(10);
    EXPECT_TRUE(receiver_gave_up());
    EXPECT_LT(fake_clock_now() - t0, 110);
    EXPECT_EQ(calls(), 1);
}

TEST_F(RecoveryTest, CarrierLostReturnsAtOnce) {
    request(5);
    scripted_line().hangup_at = t0 + 100;
    process_replies(10);
    EXPECT_EQ(fake_clock_now() - t0, 100);
    EXPECT_EQ(next_block, 5);
}

TEST_F(RecoveryTest, BothRingsAreDiscarded) {
    scripted_line().cps = 240;
    const std::vector<uint8_t> queued(2000, 0x55);
    port_put_block(&com_port, queued.data(), int(queued.size()));
    request(5);
    scripted_line().deliver({'x', 'y'});  // behind the request: discarded
    scripted_line().deliver_after(200, {ReadySignal});
    process_replies(10);
    // Only what had drained before the call reached the line, then the call.
    const auto& line = scripted_line().sent;
    ASSERT_GE(line.size(), 3u);
    EXPECT_LT(line.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(line.end() - 3, line.end()), std::vector<uint8_t>(RecoveryCall, RecoveryCall + 3));
    // Before the call and after it; what follows the ReadySignal is kept.
    EXPECT_GE(scripted_line().rx_flushes, 2);
    EXPECT_GE(scripted_line().tx_flushes, 1);
}

}  // namespace
