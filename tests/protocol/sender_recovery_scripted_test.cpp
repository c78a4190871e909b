// The sender's recovery in the middle of a file: a ResendRequest sets it
// back, the RecoveryCall and the ReadySignal bring both ends into step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/sender.h"
#include "protocol/wire.h"
#include "screen/grid_view.h"
#include "serial/port.h"
#include "session/settings.h"
#include "support/scripted/receiver_peer.h"
#include "support/scripted/sender_fixture.h"

namespace {

using Kind = SenderEvent::Kind;

// ---------------------------------------------------------------------------
// Recovery in the middle of a file

TEST_F(SenderTest, ResendRequestMidFileDiscardsQueuedFramesAndResendsFromBlockK) {
    open_line(2400, 240);  // the line drains slowly: frames queue up behind
    peer.ready_delay = 2500;
    int32_t recovery_at = -1;
    bool asked = false;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::frame && !e.header && e.number == 3 && !asked) {
            asked = true;
            EXPECT_GT(scripted_line().tx.size(), 2u * 517);  // frames 4 on are queued
            p.reply(resend_request(3));
        }
        if (e.kind == Kind::recovery_call && recovery_at < 0) {
            recovery_at = e.at;
            EXPECT_EQ(cells_text(9, 25, 22), "Error Recovery Enabled");
        }
        return false;
    };
    ASSERT_EQ(send(file("f.dat", 10 * 512)), 1);
    EXPECT_TRUE(completed);

    // Nothing after frame 3 went whole before the call; afterwards 3 to 10.
    EXPECT_EQ(good_data_numbers(), (std::vector<int>{1, 2, 3, 3, 4, 5, 6, 7, 8, 9, 10})) << peer.summary();
    EXPECT_EQ(peer.count(Kind::recovery_call), 1);
    // The line stays quiet from the call until the ReadySignal.
    const SenderEvent* call = first(Kind::recovery_call);
    ASSERT_NE(call, nullptr);
    const SenderEvent& after = *(call + 1);
    EXPECT_EQ(after.kind, Kind::frame);
    EXPECT_GE(after.at - recovery_at, 2500);
    EXPECT_EQ(after.number, 3);
    EXPECT_EQ(after.payload, file_bytes(2 * 512, 512));
}

TEST_F(SenderTest, ResendRequestForBlockZeroSendsTheHeaderAgainThenBlockOne) {
    open_line(2400);
    bool asked = false;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::frame && !e.header && e.number == 2 && !asked) {
            asked = true;
            p.reply(resend_request(0));
        }
        return false;
    };
    ASSERT_EQ(send(file("f.dat", 5 * 512)), 1);
    EXPECT_EQ(peer.summary(),
              "HAIL frame(header) frame#1/512 frame#2/512 RecoveryCall frame(header) frame#1/512 frame#2/512 "
              "frame#3/512 frame#4/512 frame#5/512 EOT");
    EXPECT_EQ(peer.data_frames()[2].payload, file_bytes(0, 512));
}

TEST_F(SenderTest, ResendRequestForBlockZeroRightAfterTheHeaderSendsTheHeaderAgain) {
    // A second start request (the receiver heard two HAILs) arrives while
    // the header goes out: the header is sent again, never a data block
    // under number 0.
    open_line(2400);
    bool asked = false;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::frame && e.header && !asked) {
            asked = true;
            p.reply(resend_request(0));
        }
        return false;
    };
    ASSERT_EQ(send(file("f.dat", 3 * 512)), 1);
    EXPECT_EQ(peer.summary(), "HAIL frame(header) RecoveryCall frame(header) frame#1/1536 EOT");
    EXPECT_EQ(scripted_line().dtr_drops, 0);
}

TEST_F(SenderTest, ResendRequestForTheBlockAfterTheLastRepeatsEotButNotAfterTheReadySignal) {
    open_line(2400);
    int eots = 0;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::eot && ++eots == 1) {
            p.reply(resend_request(6));  // the EOT was "lost"
            return true;
        }
        if (e.kind == Kind::eot) return true;  // swallowed while resynchronising
        if (e.kind == Kind::recovery_call) {
            p.reply_after(10, {ReadySignal});
            p.reply_after(100, completion_ack(6));
            return true;
        }
        return false;
    };
    ASSERT_EQ(send(file("f.dat", 2500)), 1);  // 5 blocks
    EXPECT_TRUE(completed);
    EXPECT_EQ(peer.summary(),
              "HAIL frame(header) frame#1/512 frame#2/512 frame#3/512 frame#4/512 SizeNotice(452) frame#5/452 EOT "
              "EOT RecoveryCall");
}

TEST_F(SenderTest, EotForRecoveryDoesNotRenewTheNinetySecondDeadline) {
    open_line(2400);
    int32_t eot_at = -1;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::eot && eot_at < 0) {
            eot_at = e.at;
            p.reply_after(5000, resend_request(2));
            return true;
        }
        return e.kind == Kind::eot;  // never confirmed
    };
    EXPECT_EQ(send(file("f.dat", 1000 + 2048)), 0);  // 6 blocks
    EXPECT_EQ(exit_status, 1);
    EXPECT_FALSE(completed);
    EXPECT_EQ(peer.count(Kind::recovery_call), 1);
    // Block 2 on went again, with a new EOT after the last: that one renews.
    const auto eots = peer.eots_after_frames();
    ASSERT_EQ(eots.size(), 2u);
    EXPECT_EQ(eots[1].at - eot_at, 5000 + peer.ready_delay);
    EXPECT_EQ(fake_clock_now() - eots[1].at, 9000);
}

TEST_F(SenderTest, RecoveryEotAfterAllBlocksLeavesTheFirstDeadlineInForce) {
    open_line(2400);
    int32_t eot_at = -1;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::eot && eot_at < 0) {
            eot_at = e.at;
            p.reply_after(5000, resend_request(2));  // block after the last
            return true;
        }
        return e.kind == Kind::eot;
    };
    EXPECT_EQ(send(file("f.dat", 100)), 0);          // one block
    EXPECT_EQ(peer.eots_after_frames().size(), 1u);  // no frame went again
    EXPECT_EQ(peer.count(Kind::recovery_call), 1);
    EXPECT_EQ(fake_clock_now() - eot_at, 9000);
    EXPECT_EQ(exit_status, 1);
}

TEST_F(SenderTest, WideningNamesBlock266FromNextBlock300) {
    open_line(2400);
    bool asked = false;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        // After block 299 has gone out, next_block is 300.
        if (e.kind == Kind::frame && !e.header && p.received == 298 && e.number == (299 & 0xFF) && !asked) {
            asked = true;
            p.reply(resend_request(10));
        }
        return false;
    };
    ASSERT_EQ(send(file("f.dat", 310 * 512)), 1);
    const auto frames = peer.data_frames();
    ASSERT_EQ(frames.size(), 299u + (310 - 266 + 1));
    EXPECT_EQ(frames[299].number, 10);  // block 266 again
    EXPECT_EQ(frames[299].payload, file_bytes(265 * 512, 512));
}

TEST_F(SenderTest, ReplyNamingABlockAheadEarlyInTheFileIsIgnored) {
    open_line(2400);
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::frame && !e.header && e.number == 2) p.reply(resend_request(10));  // next_block 3: k = -246
        return false;
    };
    ASSERT_EQ(send(file("f.dat", 12 * 512)), 1);
    EXPECT_EQ(peer.count(Kind::recovery_call), 0);
    EXPECT_EQ(good_data_numbers().size(), 12u);
}

TEST_F(SenderTest, FileCutShortDuringTheTransferSendsShortBlocksBehindSizeNotices) {
    open_line(2400);
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
        if (e.kind == Kind::frame && !e.header && e.number == 2) std::filesystem::resize_file("f.dat", 1200);
        return false;
    };
    ASSERT_EQ(send(file("f.dat", 3000)), 1);
    EXPECT_EQ(peer.summary(),
              "HAIL frame(header) frame#1/512 frame#2/512 SizeNotice(176) frame#3/176 SizeNotice(0) frame#4/0 "
              "SizeNotice(0) frame#5/0 SizeNotice(0) frame#6/0 EOT");
}

}  // namespace

namespace {

// The CompletionAck damaged on the way: the sender sends EOT again a few
// seconds later, and the receiver's second answer completes the file.
TEST_F(SenderTest, LostCompletionAckIsAskedForAgainWithEot) {
    open_line(2400);
    int eots = 0;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind != Kind::eot) return false;
        if (++eots == 1) {
            p.reply({ACK, 0x33, 0x12});  // damaged
            return true;
        }
        return false;  // answered
    };
    ASSERT_EQ(send(file("f.dat", 3000)), 1);
    EXPECT_TRUE(completed);
    EXPECT_EQ(eots, 2);
    const auto all = peer.of_kind(Kind::eot);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_GE(all[1].at - all[0].at, timeouts::EOT_REPEAT);
    EXPECT_LT(all[1].at - all[0].at, timeouts::EOT_REPEAT + 100);
}

// At 19200 the ReadySignal and the CompletionAck come back to back (the
// EOT arrived while the receiver was resynchronising): the second is not
// thrown away with the first.
TEST_F(SenderTest, CompletionAckRightBehindTheReadySignalCompletes) {
    open_line(19200);
    bool asked = false;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::eot && !asked) {
            asked = true;
            p.reply(resend_request(2));  // the block after the last
            return true;
        }
        if (e.kind == Kind::recovery_call) {
            std::vector<uint8_t> both = {ReadySignal};
            const auto ack = completion_ack(2);
            both.insert(both.end(), ack.begin(), ack.end());
            p.reply(both);
            return true;
        }
        return e.kind == Kind::eot;
    };
    ASSERT_EQ(send(file("f.dat", 100)), 1);
    EXPECT_TRUE(completed);
}

// A ResendRequest for a block of the file before, still coming from a
// receiver that asks for it, is no start signal for this file.
TEST_F(SenderTest, ResendRequestForAnotherBlockIsNoStartSignal) {
    open_line(2400);
    int hails = 0;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind != Kind::hail) return false;
        if (++hails == 1) {
            p.reply(resend_request(5));
            return true;
        }
        return false;  // the real start
    };
    ASSERT_EQ(send(file("f.dat", 100)), 1);
    EXPECT_TRUE(completed);
    EXPECT_GE(hails, 2);
    EXPECT_EQ(peer.count(Kind::recovery_call), 0);
}

}  // namespace
