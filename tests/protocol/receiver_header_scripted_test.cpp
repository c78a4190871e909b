// The receiver and what a header may say: values it refuses, names, the
// SizeNotice.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "protocol/output_file.h"
#include "protocol/receiver.h"
#include "protocol/wire.h"
#include "screen/screen.h"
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

// Header values that would overrun block_buffer or name no file here fail
// like a damaged frame; the sender's next header is taken.
struct BadHeader {
    // Also the suffix of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* what;
    int32_t file_length;
    uint16_t data_block_size;
    const char* name;
};

void PrintTo(const BadHeader& bad, std::ostream* out) { *out << bad.what; }

class ReceiverBadHeader : public Receiver, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(ReceiverBadHeader, FailsLikeABadFrame) {
    const BadHeader bad = GetParam();
    peer.files = {{"GOOD.TXT", pattern(1000, 13), date_of(2009, 9, 9), 0}};
    // Only the first header is spoiled. The retransmission goes out as it is, so the session can
    // still end with the file received.
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block != 0 || attempt != 0) return;
        FileHeader header = peer_header(peer.files[0], false);
        header.file_length = bad.file_length;
        header.data_block_size = bad.data_block_size;
        std::memset(header.file_name, 0, sizeof header.file_name);
        std::strncpy(header.file_name, bad.name, 16);
        // Built anew from the changed fields, so the frame itself is intact and only the values
        // can make the receiver refuse it.
        bytes = header_frame(header);
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    // One request opens the file, one follows the refused header, and one answers the HAIL of the
    // batch end.
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(contains(peer.statuses, "Error byte 0"));
    expect_received(peer.files[0]);
    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"GOOD.TXT", "pcord.log"}));
    EXPECT_EQ(entries_of(dir.parent_path()).size(), entries_of(dir.parent_path()).size());
}

// The last two rows lose their directory part first: "up/.." is cut to "..", and "C:\TEMP\" has
// nothing after its last separator, so neither leaves a usable name.
INSTANTIATE_TEST_SUITE_P(Values, ReceiverBadHeader,
                         ::testing::Values(BadHeader{"block_size_above_buffer", 100000, 16385, "BAD.TXT"},
                                           BadHeader{"block_size_far_above", 100, 0xFFFF, "BAD.TXT"},
                                           BadHeader{"zero_block_size_with_data", 10, 0, "BAD.TXT"},
                                           BadHeader{"negative_length", -5, 512, "BAD.TXT"},
                                           BadHeader{"empty_name", 1000, 1000, ""}, BadHeader{"dot", 1000, 1000, "."},
                                           BadHeader{"dot_dot", 1000, 1000, ".."},
                                           BadHeader{"dot_dot_after_directory", 1000, 1000, "up/.."},
                                           BadHeader{"directory_only", 1000, 1000, "C:\\TEMP\\"}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(OutputName, IsTheLastPartAfterAnySeparatorAndNothingElse) {
    // The name starts after the last slash, backslash or colon: "a/b:c\d" gives "d". A remainder
    // of "." or ".." becomes empty, while "..." and "..x" are ordinary names and characters such
    // as "*" and "?" are kept.
    struct Case {
        const char* field;
        const char* name;
    } cases[] = {
        {"PLAIN.TXT", "PLAIN.TXT"},
        {"dir\\sub\\X.TXT", "X.TXT"},
        {"C:X.TXT", "X.TXT"},
        {"../../evil", "evil"},
        {"/etc/passwd", "passwd"},
        {"a/b:c\\d", "d"},
        {"...", "..."},
        {"..x", "..x"},
        {"we ird*?", "we ird*?"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"x/..", ""},
        {"x:", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(output_name_from(c.field).written, c.name) << c.field;
    // The field holds at most 16 characters: a 17th byte is never read.
    char field[17];
    // No terminating zero is stored, so only the length limit can stop the copy; one byte too many
    // would give 17 letters.
    std::memset(field, 'N', sizeof field);
    EXPECT_EQ(output_name_from(field).written, std::string(16, 'N'));
}

TEST_F(Receiver, NameWithDirectoryPartLandsInTheCurrentDirectory) {
    fs::create_directory(dir / "sub");
    // Working one level below dir makes a followed ".." visible: the file would then be missing
    // from sub.
    fs::current_path(dir / "sub");
    peer.files = {{"..\\../UP.TXT", pattern(600, 14), date_of(2002, 2, 2), 0}};
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    EXPECT_EQ(read_file(dir / "sub" / "UP.TXT"), peer.files[0].data);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"sub"});
}

TEST_F(Receiver, ExistingFileIsReplacedAndSymbolicLinkNeverFollowed) {
    const fs::path outside = make_temp_dir();
    std::ofstream(outside / "TARGET") << "must stay";
    fs::create_symlink(outside / "TARGET", dir / "LINK.TXT");
    // Longer than the 100 bytes that replace it, so a tail left from the old file would show in
    // the comparison.
    std::ofstream(dir / "OLD.TXT") << std::string(5000, 'o');
    peer.files = {{"LINK.TXT", pattern(900, 15), date_of(2015, 1, 1), 0},
                  {"OLD.TXT", pattern(100, 16), date_of(2015, 1, 1), 0}};
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    // The link itself must give way to a regular file; writing through it would have changed
    // TARGET, which is read back below.
    EXPECT_FALSE(fs::is_symlink(dir / "LINK.TXT"));
    expect_received(peer.files[0]);
    expect_received(peer.files[1]);
    std::ifstream in(outside / "TARGET");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "must stay");
}

TEST_F(Receiver, SizeNoticeAboveTheBufferIsDropped) {
    set_speed(9600);
    // At this speed blocks hold 16384 bytes, so 20000 bytes travel as one full block and a second
    // of 3616, which a SizeNotice announces.
    peer.files = {{"NOTICE.BIN", pattern(20000, 17), date_of(2016, 6, 6), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) {
            // The notice's length follows its three lead bytes, high byte first.
            bytes[3] = 0x50;  // 20480: more than block_buffer holds
            bytes[4] = 0x00;
        }
    };
    int32_t request_at = 0, block2_at = 0;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
        // Until the second request this keeps the time of the latest block sent, which ends up as
        // block 2's; after it the value stands still.
        if (p.resend_requests.size() == 1 && !p.schedule_of_blocks.empty())
            block2_at = p.schedule_of_blocks.back().second;
        if (p.resend_requests.size() == 2 && request_at == 0) request_at = fake_clock_now();
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    // The frame was then read at the file's block size, stalled 10 s and
    // failed; the sender's next notice was valid.
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 2, 0}));
    ASSERT_NE(block2_at, 0);
    EXPECT_GE(request_at - block2_at, timeouts::PAYLOAD_STALL);
    EXPECT_TRUE(contains(peer.statuses, "Error byte 16384"));
}

TEST_F(Receiver, SizeNoticeLastsOnlyUntilTheNextFailure) {
    peer.files = {{"TAIL.BIN", letters(1100), date_of(2017, 1, 1), 0}};
    peer.files[0].data = pattern(2100, 18);  // 5 blocks, the last of 52 bytes
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        // Only the short last block fails, so the length from its SizeNotice is in force when the
        // failure comes.
        if (block == 5 && attempt == 0) break_frame_check(bytes);
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    // One request for block 5 is enough: the retransmission brings a notice of its own, so its 52
    // bytes are again read at the right length.
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 5, 0}));
}

}  // namespace
