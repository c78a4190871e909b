// The receiver against a scripted sender: clean batches, recovery from bad
// frames, block numbering and stray bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "protocol/output_file.h"
#include "protocol/receiver.h"
#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "serial/port.h"
#include "session/session.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"
#include "support/scripted/scripted_fixtures.h"
#include "support/scripted/scripted_line.h"
#include "system/file.h"

namespace fs = std::filesystem;

namespace {

using Receiver = ReceivingTest;

// A clean batch in either mode: every file whole and dated, logged, and the
// receiver silent but for the header requests, the CompletionAcks and the
// end-of-batch answer.
struct CleanBatch {
    const char* mode;
    int16_t speed;
    std::vector<PeerFile> files;
    std::vector<int32_t> blocks;  // of each file
};

void PrintTo(const CleanBatch& c, std::ostream* out) { *out << c.mode; }

class ReceiverCleanBatch : public Receiver, public ::testing::WithParamInterface<CleanBatch> {};

TEST_P(ReceiverCleanBatch, ArrivesDatedAndLogged) {
    const CleanBatch& c = GetParam();
    set_speed(c.speed);
    peer.files = c.files;
    std::ofstream("-TMP.$$$") << "left over";
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    for (const auto& file : peer.files) expect_received(file);
    EXPECT_FALSE(fs::exists(dir / "-TMP.$$$"));
    EXPECT_TRUE(peer.batch_acknowledged);
    std::vector<uint8_t> expected;
    for (const int32_t blocks : c.blocks) clean_file_answer(expected, blocks);
    append(expected, {RESEND, 0x00, 0xFF, ACK, 0x00, 0xFF});
    EXPECT_EQ(scripted_line().sent, expected);

    const auto lines = read_lines(dir / "pcord.log");
    ASSERT_EQ(lines.size(), peer.files.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(log_prefix(peer.files[i].name, c.speed, peer.files[i].data.size()), 0), 0u)
            << lines[i];
    EXPECT_TRUE(contains(peer.statuses, "Sender is Kovalin v1.32\xE1"));
    // The last file's rating is the one its log line holds, and the fields
    // show the last file.
    const std::string rating = lines.back().substr(lines.back().rfind(' ') + 1);
    EXPECT_EQ(status_line_text(), "Efficiency Rating, " + rating);
    const PeerFile& last = peer.files.back();
    EXPECT_EQ(field_text(2, 18, 14), last.name);
    EXPECT_EQ(field_text(5, 21, 7), std::to_string(last.data.size()));
    EXPECT_EQ(field_text(5, 53, 3), c.mode);
    EXPECT_EQ(field_text(7, 20, 7), std::to_string(last.data.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReceiverCleanBatch,
    ::testing::Values(CleanBatch{"CRC",
                                 2400,
                                 {{"EMPTY.DAT", {}, date_of(1994, 3, 7), time_of(8, 15, 30)},
                                  {"ONE.TXT", pattern(1500, 1), date_of(2001, 12, 31), time_of(23, 59, 58)},
                                  {"MULTI.BIN", pattern(5000, 2), date_of(1999, 6, 1), time_of(12, 0, 2)},
                                  {"EXACT.BIN", pattern(3072, 3), date_of(2020, 2, 29), time_of(0, 0, 0)}},
                                 {1, 1, 10, 6}},
                      CleanBatch{"ARQ",
                                 9600,
                                 {{"BIG.BIN", pattern(40000, 4), date_of(2010, 1, 2), time_of(3, 4, 6)},
                                  {"ALL.BIN", pattern(16384, 5), date_of(2011, 7, 8), time_of(9, 10, 12)},
                                  {"SHORT.BIN", pattern(16383, 6), date_of(2012, 5, 5), time_of(5, 5, 4)},
                                  {"TWO.BIN", pattern(32768, 7), date_of(2013, 4, 4), time_of(4, 4, 4)}},
                                 {3, 1, 1, 2}}),
    [](const auto& info) { return std::string(info.param.mode); });

// The receiver's own line takes its answers at the line rate, so a
// CompletionAck is still on its way when the wait for the next HAIL
// begins: that wait must not discard it, or the sender never hears of the
// file and the rest of the batch is lost.
TEST_F(Receiver, CompletionAckStillGoingOutWhenTheNextHailWaitBegins) {
    scripted_line().cps = 240;
    peer.files = {{"FIRST.TXT", pattern(700, 11), date_of(2003, 3, 3), 0},
                  {"SECOND.TXT", pattern(40, 12), date_of(2004, 4, 4), 0}};
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);
    port_wait(&com_port, 100, 0);  // the batch end's answer drains, as at the close

    for (const auto& file : peer.files) expect_received(file);
    EXPECT_TRUE(peer.batch_acknowledged);
    std::vector<uint8_t> expected;
    for (const auto& file : peer.files) clean_file_answer(expected, peer_blocks(file, false));
    append(expected, {RESEND, 0x00, 0xFF, ACK, 0x00, 0xFF});
    EXPECT_EQ(scripted_line().sent, expected);
}

TEST_F(Receiver, FileWithoutDateKeepsTheTimeItWasWritten) {
    peer.files = {{"NODATE.TXT", pattern(700, 8), 0, 0}};
    sender_peer_attach(peer);
    const int64_t before = int64_t(time(nullptr));
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    EXPECT_GE(mtime_of(dir / "NODATE.TXT"), before - 1);
}

TEST_F(Receiver, PayloadErrorIsAskedForAgainUntilTheRecoveryCall) {
    peer.files = {{"DATA.BIN", pattern(5000, 9), date_of(2000, 1, 1), 0}};
    peer.recovery_delay = 900;  // the sender answers late: the request is repeated
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 3 && attempt == 0) bytes[3 + 100] ^= 0x01;
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    std::vector<uint8_t> expected;
    append(expected, {RESEND, 0x00, 0xFF});
    for (int i = 0; i < 3; ++i) append(expected, {RESEND, 0x03, 0xFC});
    append(expected, {SOH, ACK, 11, 0xFF - 11});
    append(expected, {RESEND, 0x00, 0xFF, ACK, 0x00, 0xFF});
    EXPECT_EQ(scripted_line().sent, expected);
    const long error = index_of(peer.statuses, "Error byte 1024");
    ASSERT_GE(error, 0);
    const long sync2 = index_of(peer.statuses, "Sync 2", error);
    ASSERT_GT(sync2, error);
    EXPECT_GT(index_of(peer.statuses, "Sync 3", sync2), sync2);
    EXPECT_EQ(index_of(peer.statuses, "Sync 4"), -1);
    EXPECT_EQ(peer.ready_signals, 1);
    EXPECT_EQ(scripted_line().rx_flushes, 0);  // the line was quiet already
}

TEST_F(Receiver, HeaderFailureBeforeDataAsksForBlockZeroAgain) {
    peer.files = {{"HEAD.TXT", pattern(2000, 10), date_of(2005, 5, 5), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 0 && attempt == 0) break_frame_check(bytes);
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 0, 0}));  // start, failure, end of batch
    EXPECT_TRUE(contains(peer.statuses, "Error byte 0"));
    EXPECT_EQ(peer.ready_signals, 1);
}

TEST_F(Receiver, Block256TravelsAsNumberZeroAndIsData) {
    peer.cps = 0;
    peer.files = {{"LARGE.BIN", pattern(512 * 257, 11), date_of(2003, 3, 3), 0}};
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 0}));
    EXPECT_EQ(peer.completion_acks, (std::vector<int>{258 & 0xFF, 0}));
}

TEST_F(Receiver, FramesOfOtherBlocksAreSkippedWithoutAFailure) {
    peer.files = {{"SKIP.TXT", letters(3000), date_of(2004, 4, 4), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block != 3 || attempt != 0) return;
        const std::vector<uint8_t> payload = letters(512);
        std::vector<uint8_t> extra = frame_bytes(7, payload.data(), payload.size());        // a later block
        const std::vector<uint8_t> again = frame_bytes(1, payload.data(), payload.size());  // an earlier one
        extra.insert(extra.end(), again.begin(), again.end());
        bytes.insert(bytes.begin(), extra.begin(), extra.end());
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 0}));
}

TEST_F(Receiver, FrameStartWithoutItsComplementIsDropped) {
    peer.files = {{"PAIR.TXT", letters(3000), date_of(2004, 4, 5), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        // A frame start for block 2 whose complement is wrong, then the real frame.
        if (block == 2 && attempt == 0) bytes.insert(bytes.begin(), {SOH, 0x02, 0x00});
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 0}));
}

// A block lost on the way: the next one, whole, shows the sender has gone
// past it, and it is asked for then, not after the frame-start wait.
TEST_F(Receiver, LostBlockIsAskedForWhenTheNextOneComes) {
    peer.files = {{"HOLE.TXT", letters(5120), date_of(2006, 6, 6), 0}};  // 10 full blocks: no SizeNotice
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 3 && attempt == 0) bytes.clear();  // lost: 4 to 10 and the EOT come all the same
    };
    int32_t request_at = 0, block4_at = 0;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
        if (p.resend_requests.size() == 1)
            for (const auto& [block, at] : p.schedule_of_blocks)
                if (block == 4) block4_at = at;
        if (p.resend_requests.size() == 2 && request_at == 0) request_at = fake_clock_now();
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 3, 0}));
    EXPECT_TRUE(contains(peer.statuses, "Error byte 1024"));
    ASSERT_NE(block4_at, 0);
    ASSERT_NE(request_at, 0);
    EXPECT_GE(request_at, block4_at);
    EXPECT_LE(request_at - block4_at, 5);
}

// A frame whose second half is held up: at 2400 bit/s the half that came
// (258 characters) took the line 1.08 s, and the frame fails once the line
// has carried nothing for a second plus twice the frame's time (2 x 2.16 s)
// after that: 6.4 s after the first half came, not today's 10 s.
TEST_F(Receiver, StallShorterThanThePacedLimitSurvivesALongerOneFails) {
    for (const int32_t gap : {600, 700}) {
        SCOPED_TRACE(gap);
        TearDown();
        SetUp();
        peer = SenderPeer{};
        set_speed(2400);
        peer.files = {{"SLOW.BIN", pattern(3000, 12), date_of(2007, 7, 7), 0}};
        peer.stall = [gap](int32_t block, int attempt) { return block == 2 && attempt == 0 ? gap : 0; };
        std::string counter_in_stall;
        peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
            if (counter_in_stall.empty() && p.resend_requests.size() == 1 && p.attempts[2] == 1 &&
                fake_clock_now() - p.schedule_of_blocks[2].second > 100)
                counter_in_stall = field_text(7, 20, 7);
        };
        sender_peer_attach(peer);
        EXPECT_EQ(run_receive_session(), 0);
        expect_received(peer.files[0]);
        const std::vector<int> requests = gap < 640 ? std::vector<int>{0, 0} : std::vector<int>{0, 2, 0};
        EXPECT_EQ(peer.resend_requests, requests);
        // While it waits, the byte counter shows the next byte awaited: the
        // frame's first half (number pair and 255 payload bytes) is in.
        EXPECT_EQ(counter_in_stall, "768");
    }
}

TEST_F(Receiver, RepeatedHeaderStartsTheFileOver) {
    peer.files = {{"AGAIN.TXT", letters(3000), date_of(2008, 8, 8), 0}};
    const uint16_t second_date = date_of(2009, 9, 9);
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 1 && attempt == 0) break_frame_check(bytes);
        if (block == 0 && attempt == 1) {  // the sender starts over with another date
            FileHeader header = peer_header(peer.files[0], false);
            header.file_date = second_date;
            bytes = header_frame(header);
        }
    };
    peer.on_visit = [](SenderPeer& p, ScriptedLine&) {
        if (p.state == SenderPeer::State::awaiting_ready) p.resume_block = 0;
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    EXPECT_EQ(read_file(dir / "AGAIN.TXT"), peer.files[0].data);
    EXPECT_EQ(mtime_of(dir / "AGAIN.TXT"), time_from_packed({second_date, 0}));
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 1, 0}));
}

TEST_F(Receiver, EotBeforeAnyHeaderEndsTheBatchWithoutAFile) {
    sender_peer_attach(peer);  // no files: BatchEnd at once
    EXPECT_EQ(receive_file(), Received::batch_over);
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(scripted_line().sent, (std::vector<uint8_t>{RESEND, 0x00, 0xFF, ACK, 0x00, 0xFF}));
    EXPECT_TRUE(peer.batch_acknowledged);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
}

TEST_F(Receiver, NoHailWithinThirtySecondsFails) {
    scripted_line().deliver({'x', 'y'});
    EXPECT_EQ(receive_file(), Received::stopped);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(status_line_text(), "Sender flubbed it!");
    EXPECT_TRUE(scripted_line().sent.empty());
}

}  // namespace

// The window says what the receiver waits for: at once before the first
// file; between files only once the next HAIL is late, so that a file's
// rating stays readable while the sender goes on promptly.
TEST_F(Receiver, TheWaitForTheSenderIsShownFirstAndWhenItIsLate) {
    for (const int32_t hail_delay : {10, 700}) {
        SCOPED_TRACE("HAIL after " + std::to_string(hail_delay) + " hundredths");
        TearDown();
        SetUp();
        peer = SenderPeer{};
        peer.hail_delay = hail_delay;
        peer.files = {PeerFile{"ONE.TXT", pattern(700, 1)}, PeerFile{"TWO.TXT", pattern(600, 2)}};
        sender_peer_attach(peer);
        EXPECT_EQ(run_receive_session(), 0);
        // Before the first file: the first text the line shows.
        const auto shown = std::find_if(peer.statuses.begin(), peer.statuses.end(), [](auto& t) { return !t.empty(); });
        ASSERT_NE(shown, peer.statuses.end());
        EXPECT_EQ(*shown, "Waiting for sender");
        long waits = 0;
        for (const auto& text : peer.statuses) waits += text == "Waiting for sender" ? 1 : 0;
        // Late: before the second file too; the batch end follows the last
        // file after the sender's 2 s pause, in time.
        EXPECT_EQ(waits, hail_delay > 500 ? 2 : 1) << testing::PrintToString(peer.statuses);
        EXPECT_EQ(peer.statuses.back().rfind("Efficiency Rating, ", 0), 0u);
        // The first file's rating, and what replaces it.
        size_t rating = 0;
        while (rating < peer.statuses.size() && peer.statuses[rating].rfind("Efficiency Rating, ", 0) != 0) ++rating;
        ASSERT_LT(rating + 1, peer.statuses.size());
        EXPECT_EQ(peer.statuses[rating + 1] == "Waiting for sender", hail_delay > 500) << peer.statuses[rating + 1];
    }
}
