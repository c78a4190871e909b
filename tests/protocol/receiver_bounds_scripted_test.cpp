// The receiver's bounds: every run ends, a file is confirmed only when it is
// whole, the resynchronisation finds the sender's call wherever it lands.
#include <poll.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/receiver.h"
#include "protocol/reception.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "session/session.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"
#include "support/scripted/scripted_fixtures.h"
#include "support/scripted/scripted_line.h"
#include "support/scripted/sender_peer.h"
#include "system/console.h"

namespace fs = std::filesystem;

namespace {

using ReceiverBounds = ReceivingTest;

TEST_F(ReceiverBounds, LostEotAfterTheLastFrameStillCompletesTheFile) {
    peer.files = {{"LAST.BIN", pattern(3000, 1), 0, 0}};
    peer.lose_final_eots = 1;
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    EXPECT_EQ(read_file(dir / "LAST.BIN"), peer.files[0].data);
    // The block after the last (7) is asked for once; the EOT that comes
    // ahead of the RecoveryCall is answered after the ReadySignal.
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 7, 0}));
    EXPECT_EQ(peer.completion_acks, (std::vector<int>{7, 0}));
    EXPECT_EQ(read_lines(dir / "pcord.log").size(), 1u);
}

TEST_F(ReceiverBounds, RecoveryCallBehindAStrayByteIsRecognised) {
    peer.files = {{"STRAY.BIN", pattern(3000, 2), 0, 0}};
    peer.before_recovery_call = {EOT};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) bytes[3 + 17] ^= 0x20;
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    EXPECT_EQ(read_file(dir / "STRAY.BIN"), peer.files[0].data);
    EXPECT_EQ(peer.recovery_calls, 1);  // the first call was heard
    EXPECT_EQ(peer.ready_signals, 1);
}

TEST_F(ReceiverBounds, SilentSenderDuringTheResyncFailsTheFileAfterSixtySeconds) {
    peer.files = {{"QUIET.BIN", pattern(3000, 3), 0, 0}};
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block == 3) break_frame_check(bytes);
    };
    int32_t first_request = -1;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
        // The sender goes silent the moment it is asked for block 3: a
        // three-wire line whose other end has gone.
        if (p.resend_requests.size() == 2 && first_request < 0) {
            first_request = fake_clock_now();
            line.scheduled.clear();
            p.recovery_delay = 1 << 30;
        }
        if (first_request >= 0) line.scheduled.clear();
    };
    sender_peer_attach(peer);

    EXPECT_EQ(receive_file(), Received::stopped);

    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(status_line_text(), "No answer from sender");
    ASSERT_GE(first_request, 0);
    EXPECT_GE(fake_clock_now() - first_request, timeouts::RESYNC_LIMIT);
    EXPECT_LT(fake_clock_now() - first_request, timeouts::RESYNC_LIMIT + 500);
    EXPECT_TRUE(sent_ends_with(abort_signal_bytes()));
    // The partial file stays: blocks 1 and 2.
    EXPECT_EQ(read_file(dir / "QUIET.BIN"),
              std::vector<uint8_t>(peer.files[0].data.begin(), peer.files[0].data.begin() + 1024));
}

TEST_F(ReceiverBounds, TooManyErrorsSendsTheAbortSignal) {
    peer.files = {{"BAD.BIN", pattern(3000, 4), 0, 0}};
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block == 2) break_frame_check(bytes);
    };
    sender_peer_attach(peer);
    EXPECT_EQ(receive_file(), Received::stopped);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(status_line_text(), "2 many errors");
    EXPECT_TRUE(sent_ends_with(abort_signal_bytes()));
    EXPECT_EQ(read_file(dir / "BAD.BIN").size(), 512u);
}

// A hostile or broken sender cannot make a file longer or shorter than its
// header says and have it confirmed.
TEST_F(ReceiverBounds, FramesPastTheLastBlockAreNotPartOfTheFile) {
    peer.files = {{"SMALL.TXT", letters(100), 0, 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block != 1 || attempt != 0) return;
        // Behind the one block: blocks 2, 3 and 4 of 100 bytes each.
        for (int32_t extra = 2; extra <= 4; ++extra) {
            const auto more = frame_bytes(extra, letters(100));
            bytes.insert(bytes.end(), more.begin(), more.end());
        }
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    EXPECT_EQ(read_file(dir / "SMALL.TXT"), letters(100));
}

TEST_F(ReceiverBounds, BlockThatWouldPassTheFileLengthIsAskedForAgain) {
    peer.files = {{"TAIL.TXT", letters(2600), 0, 0}};  // 5 blocks of 512, then 40 behind a SizeNotice
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        // The first time, block 6 comes as a full 512-byte block.
        if (block == 6 && attempt == 0) bytes = frame_bytes(6, letters(512));
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    EXPECT_EQ(read_file(dir / "TAIL.TXT"), letters(2600));
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 6, 0}));
}

TEST_F(ReceiverBounds, FileShortOfItsLengthAtEotIsNeverConfirmed) {
    peer.files = {{"SHORT.TXT", letters(3000), 0, 0}};  // 5 blocks of 512, the last of 440
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        // Block 2 goes short behind its own SizeNotice: the sender's file shrank.
        if (block == 2) {
            bytes = size_notice_bytes(10);
            const auto frame = frame_bytes(2, letters(10));
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
    };
    sender_peer_attach(peer);

    EXPECT_EQ(receive_file(), Received::stopped);

    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(status_line_text(), "Wrong file length");
    EXPECT_TRUE(peer.completion_acks.empty());
    EXPECT_TRUE(sent_ends_with(abort_signal_bytes()));
    EXPECT_FALSE(fs::exists(dir / "pcord.log"));
}

TEST_F(ReceiverBounds, HangUpBetweenFilesEndsTheSessionWithZero) {
    peer.files = {{"ONE.TXT", letters(300), 0, 0}, {"TWO.TXT", letters(300), 0, 0}};
    peer.on_visit = [](SenderPeer& p, ScriptedLine& line) {
        if (p.completion_acks.size() == 1 && line.hangup_at < 0) line.hangup_at = fake_clock_now();
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    EXPECT_EQ(read_file(dir / "ONE.TXT"), letters(300));
}

// A 0x04 among the bytes of a frame whose start was lost is no batch end:
// that is HAIL and EOT back to back.
TEST_F(ReceiverBounds, EotInsideAFrameBeforeTheHeaderIsNoBatchEnd) {
    peer.files = {{"LOST.BIN", pattern(3000, 7), 0, 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block != 0 || attempt != 0) return;
        bytes[0] = 'x';                                // the header's SOH is spoilt
        bytes.insert(bytes.begin() + 10, {EOT, EOT});  // and its bytes hold an EOT
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    EXPECT_EQ(read_file(dir / "LOST.BIN"), peer.files[0].data);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 0, 0}));  // start, the header again, batch end
}

// A line that takes nothing (CTS held low for good) is given up after a
// minute, like a hang-up.
TEST_F(ReceiverBounds, LineThatTakesNothingIsGivenUpAfterAMinute) {
    scripted_line().tx_size = 2;  // the request does not fit while nothing drains
    scripted_line().cts_low = true;
    scripted_line().deliver({HAIL});
    EXPECT_EQ(receive_file(), Received::stopped);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(status_line_text(), "Line stalled");
    EXPECT_GE(fake_clock_now() - 100000, timeouts::TX_STALL_LIMIT);
    EXPECT_LT(fake_clock_now() - 100000, timeouts::TX_STALL_LIMIT + 300);
}

TEST_F(ReceiverBounds, EscapeDuringTheWaitForHailAborts) {
    PtyPair keys = pty_open();
    console_attach(-1, keys.slave);
    // Pressed while the receiver waits (the peer is called as it goes to sleep).
    bool pressed = false;
    scripted_line().peer = [&](ScriptedLine&) {
        if (pressed) return;
        pressed = true;
        write_all(keys.master, {27});
        pollfd key{keys.slave, POLLIN, 0};
        poll(&key, 1, 2000);  // the key has reached the keyboard
    };

    EXPECT_EQ(receive_file(), Received::stopped);

    console_restore();
    console_attach(-1, -1);
    pty_close(keys);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(status_line_text(), "OP Abort");
    EXPECT_EQ(scripted_line().sent, abort_signal_bytes());
    EXPECT_LT(fake_clock_now(), 100000 + timeouts::HUNT_READ_S * 100 + 1);
}

// After a confirmed file the sender repeats EOT, over and over, and reads
// nothing back: the answers cannot leave, and the wait for the next HAIL
// still ends within its 30 s (and a 3 s read), not after the minute a full
// ring may stall, with nothing more queued for the close to drain.
TEST_F(ReceiverBounds, EotsFromAPeerThatNeverReadsDoNotHoldTheWaitForHail) {
    peer.files = {{"ONE.TXT", letters(100), date_of(2020, 1, 1), 0}};
    sender_peer_attach(peer);
    ReceiveRun run;
    ASSERT_EQ(receive_file(&run), Received::file);
    ScriptedLine& line = scripted_line();
    line.peer = nullptr;
    line.scheduled.clear();  // no batch end: only EOTs come
    line.cts_low = true;     // nothing leaves the ring any more
    line.deliver(std::vector<uint8_t>(3000, EOT));
    for (int32_t at = 10; at <= 12000; at += 10) line.deliver_after(at, std::vector<uint8_t>(20, EOT));
    const int32_t start = fake_clock_now();
    EXPECT_EQ(receive_file(&run), Received::stopped);
    EXPECT_LE(fake_clock_now() - start, timeouts::HAIL_WAIT + 300);
    EXPECT_EQ(status_line_text(), "Sender flubbed it!");
    EXPECT_EQ(exit_status, 1);
    // No answer was added while the one before had not left: nothing piles
    // up for the close to drain.
    EXPECT_LE(line.tx.size(), 3u);
}

}  // namespace
