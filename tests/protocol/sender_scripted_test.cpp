// The sender against a scripted receiver: frame sequences, the start wait,
// reply handling and recovery, completion, and the send session's ways out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/sender.h"
#include "protocol/wire.h"
#include "screen/grid_view.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/session.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/scripted/receiver_peer.h"
#include "support/scripted/sender_fixture.h"
#include "system/file.h"

namespace {

using Kind = SenderEvent::Kind;

// ---------------------------------------------------------------------------
// Frame sequences

struct SequenceCase {
    const char* name;
    // A signed 16-bit speed tops out at 32767, so 19200 is in range for a new row and 38400 is
    // not.
    int16_t speed;
    int32_t size;
    // Expected in the header. In these rows it equals the file size when the whole file goes out
    // in one frame; otherwise it is 512 on the CRC speeds and 16384 on the ARQ ones.
    int32_t data_block_size;
    std::vector<int32_t> lengths;  // payload of each data frame
    int32_t notice;                // SizeNotice before the last frame, -1 none
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class FrameSequence : public SenderTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(FrameSequence, HeaderDataFramesEotThenComplete) {
    const SequenceCase& c = GetParam();
    open_line(c.speed);
    ASSERT_EQ(send(file("f.dat", size_t(c.size))), 1);
    EXPECT_TRUE(completed);
    EXPECT_EQ(exit_status, 0);

    // Expected: HAIL, header, [SizeNotice] frames, EOT.
    std::vector<std::string> expected{"HAIL", "frame(header)"};
    // Block i + 1 travels under the low byte of its number. Crc3000 gives frame#1/512 to
    // frame#5/512, then SizeNotice(440), then frame#6/440; a row with notice -1 gets no notice at
    // all.
    for (size_t i = 0; i < c.lengths.size(); ++i) {
        if (i + 1 == c.lengths.size() && c.notice >= 0)
            expected.push_back("SizeNotice(" + std::to_string(c.notice) + ")");
        expected.push_back("frame#" + std::to_string((i + 1) & 0xFF) + "/" + std::to_string(c.lengths[i]));
    }
    expected.push_back("EOT");
    std::string want;
    for (const auto& s : expected) want += (want.empty() ? "" : " ") + s;
    EXPECT_EQ(peer.summary(), want);

    const auto header_frame = first(Kind::frame);
    // The lookup yields a pointer, so the test stops here on null instead of decoding through it.
    ASSERT_NE(header_frame, nullptr);
    FileHeader header;
    header_decode(header_frame->payload.data(), &header);
    EXPECT_EQ(header.file_length, c.size);
    EXPECT_EQ(header.data_block_size, c.data_block_size);
    EXPECT_STREQ(header.file_name, "F.DAT");
    EXPECT_EQ(0, std::memcmp(header_frame->payload.data() + 25, SENDER_ID, sizeof SENDER_ID));
    EXPECT_NE(header.file_date, 0);  // stamped from the file
    EXPECT_EQ(cells_text(2, 18, 14), "F.DAT         ");
    // The switch lies above 2400: 2400 itself still shows CRC, 4800 already shows ARQ.
    EXPECT_EQ(cells_text(5, 53, 3), c.speed > 2400 ? "ARQ" : "CRC");
    // Padding first and cutting to 7 turns 100 into "100" and four blanks, so digits left over
    // from a longer number would fail the comparison.
    EXPECT_EQ(cells_text(5, 20, 7), (std::to_string(c.size) + "       ").substr(0, 7));
    EXPECT_EQ(cells_text(7, 20, 7), (std::to_string(c.size) + "       ").substr(0, 7));  // Bytes Count at the EOT

    // Each block carries the file's bytes from (k - 1) x block size.
    for (const auto& frame : peer.data_frames()) {
        ASSERT_TRUE(frame.check_ok && frame.complement_ok);
        const size_t k = frame.number;  // below 256 here
        // Crc2049 worked through: frame 5 starts at 4 x 512 = 2048 and carries the one byte left.
        EXPECT_EQ(frame.payload, file_bytes((k - 1) * size_t(c.data_block_size), frame.payload.size()))
            << "block " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameSequence,
    ::testing::Values(SequenceCase{"Crc0", 2400, 0, 0, {0}, -1}, SequenceCase{"Crc100", 2400, 100, 100, {100}, -1},
                      SequenceCase{"Crc2048", 2400, 2048, 2048, {2048}, -1},
                      SequenceCase{"Crc2049", 2400, 2049, 512, {512, 512, 512, 512, 1}, 1},
                      SequenceCase{"Crc3000", 1200, 3000, 512, {512, 512, 512, 512, 512, 440}, 440},
                      SequenceCase{"Arq100", 9600, 100, 100, {100}, -1},
                      SequenceCase{"Arq16383", 9600, 16383, 16383, {16383}, -1},
                      SequenceCase{"Arq16384", 19200, 16384, 16384, {16384}, -1},
                      SequenceCase{"Arq16385", 4800, 16385, 16384, {16384, 1}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderTest, StreamsWithoutWaitingTheNextFrameIsQueuedWhileOneDrains) {
    // Paced at 240 bytes a second, so frames take fake time to drain and the state of the transmit
    // ring at the end of a frame means something.
    open_line(2400, 240);
    int idle_gaps = 0;
    // A script that returns false leaves the event to the peer's usual answer; true means the
    // script has dealt with it and the usual answer is held back.
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
        // When a data frame (not the last) has fully reached the line, the
        // next one is already in the transmit ring.
        if (e.kind == Kind::frame && !e.header && e.number < 10 && scripted_line().tx.empty()) ++idle_gaps;
        return false;
    };
    ASSERT_EQ(send(file("f.dat", 10 * 512)), 1);
    // The exact list also rules out a block sent twice, skipped or out of order.
    EXPECT_EQ(good_data_numbers(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(idle_gaps, 0);
}

TEST_F(SenderTest, BlockNumbersWrapOnTheWire) {
    open_line(2400);
    // 257 blocks is the shortest run that shows both the wrap to 0 and the step to 1 after it.
    // frames[i] holds block i + 1.
    ASSERT_EQ(send(file("f.dat", 257 * 512)), 1);
    const auto frames = peer.data_frames();
    ASSERT_EQ(frames.size(), 257u);
    EXPECT_EQ(frames[254].number, 255);  // block 255
    // 256 & 0xFF is 0, the number the header block goes by, so the number alone can't tell the two
    // apart.
    EXPECT_EQ(frames[255].number, 0);    // block 256: a data block, not the header
    EXPECT_FALSE(frames[255].header);
    EXPECT_EQ(frames[255].payload, file_bytes(255 * 512, 512));
    EXPECT_EQ(frames[256].number, 1);
}

// ---------------------------------------------------------------------------
// Announcing and the start wait

TEST_F(SenderTest, EveryStrayByteBeforeTheStartDrawsAnotherHail) {
    open_line(2400);
    const std::vector<uint8_t> strays{'x', 0x00, 0x15};
    size_t hails = 0;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        // The first three HAILs each get one stray byte. From the fourth on the peer answers as
        // usual, which starts the file.
        if (e.kind != Kind::hail || hails >= strays.size()) return false;
        p.reply({strays[hails++]});
        return true;
    };
    const int32_t t0 = fake_clock_now();
    ASSERT_EQ(send(file("f.dat", 100)), 1);
    EXPECT_EQ(peer.summary(), "HAIL HAIL HAIL HAIL frame(header) frame#1/100 EOT");
    EXPECT_EQ(fake_clock_now(), t0);  // no 5 s read ran out
}

TEST_F(SenderTest, SilenceDrawsAHailEveryFiveSeconds) {
    open_line(2400);
    int hails = 0;
    // The count moves on HAILs alone because of the short circuit. The first two are swallowed and
    // the third, at 10 s, is answered.
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) { return e.kind == Kind::hail && ++hails < 3; };
    const int32_t t0 = fake_clock_now();
    ASSERT_EQ(send(file("f.dat", 100)), 1);
    const auto h = peer.of_kind(Kind::hail);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].at - t0, 0);
    EXPECT_EQ(h[1].at - t0, 500);
    EXPECT_EQ(h[2].at - t0, 1000);
}

TEST_F(SenderTest, NoStartWithinSixtySecondsFailsTheFile) {
    open_line(2400);
    peer.answer = false;
    const int32_t t0 = fake_clock_now();
    EXPECT_EQ(send(file("f.dat", 100)), 0);
    EXPECT_FALSE(completed);
    EXPECT_EQ(exit_status, 1);
    // The fake clock counts hundredths, so this is 60 s: twelve 5 s reads that each ran out, with
    // one HAIL before the first and one after each.
    EXPECT_EQ(fake_clock_now() - t0, 6000);
    EXPECT_EQ(peer.count(Kind::hail), 13);  // the first, then one per 5 s
    // The total equals the HAIL count, so no header, frame or EOT went out.
    EXPECT_EQ(peer.events.size(), 13u);
}

TEST_F(SenderTest, CarrierLostOnEntrySendsNothing) {
    open_line(2400);
    scripted_line().carrier = false;
    EXPECT_EQ(send(file("f.dat", 100)), 0);
    EXPECT_TRUE(scripted_line().sent.empty());
    // The file reports failure through its result, but exit_status stays 0 because nothing had
    // been sent.
    EXPECT_EQ(exit_status, 0);
}

TEST_F(SenderTest, CarrierLostWhileWaitingForTheStartLeavesExitStatusAlone) {
    open_line(2400);
    peer.answer = false;
    // 7 s falls inside the second 5 s read. The wait has to notice the loss during that read,
    // since the last check below allows no time past the hang-up.
    scripted_line().hangup_at = fake_clock_now() + 700;
    const std::string path = file("f.dat", 100);
    // Counted after the file is created and before the send, so a difference afterwards comes from
    // the send itself.
    const int descriptors = open_descriptors();
    EXPECT_EQ(send(path), 0);
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(open_descriptors(), descriptors);  // the file was closed all the same
    EXPECT_EQ(fake_clock_now() - (scripted_line().hangup_at), 0);
}

// ---------------------------------------------------------------------------
// Files that are skipped

// A path that names no file to read: nothing after the first HAIL, the
// batch goes on with exit_status 1.
TEST_F(SenderTest, PathsThatNameNoFileAreSkippedAfterTheFirstHail) {
    // A directory can be opened for reading on POSIX, so "sub" covers the case where a successful
    // open still gives no file to send.
    for (const char* path : {"missing.dat", "sub", ""}) {
        SCOPED_TRACE(std::string("path \"") + path + "\"");
        // The framework sets a fixture up once per test, so each path gets its fresh start by
        // hand; otherwise exit_status 1 from one path would hide a miss on the next.
        TearDown();
        SetUp();
        std::filesystem::create_directory("sub");
        // Drops the events of the previous path, so the summary below holds this path's HAIL
        // alone. Assigning in place keeps the peer at the same address.
        peer = ReceiverPeer{};
        open_line(2400);
        // 1 although no file was sent: a skip lets the batch go on, while the start timeout and a
        // lost carrier give 0.
        EXPECT_EQ(send(path), 1);
        EXPECT_EQ(last, Sent::skipped);
        EXPECT_EQ(exit_status, 1);
        EXPECT_EQ(peer.summary(), "HAIL");
    }
}

TEST_F(SenderTest, FileOfTwoGibibytesIsSkippedAsTooLarge) {
    open_line(9600);
    {
        const int fd = ::open("big.dat", O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // 1 << 31 is 2147483648, one more than a signed 32-bit length can hold. The cast comes
        // before the shift so that the shift isn't done in int.
        ASSERT_EQ(ftruncate(fd, off_t(1) << 31), 0);  // sparse: no disk used
        ::close(fd);
    }
    EXPECT_EQ(send("big.dat"), 1);
    EXPECT_FALSE(completed);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(peer.summary(), "HAIL");
    EXPECT_EQ(cells_text(9, 25, 30), "File too large, skipped       ");
}

// ---------------------------------------------------------------------------
// Read-only files (opened for reading only)

TEST_F(SenderTest, FileIsOpenedForReadingOnly) {
    open_line(2400);
    // The links under /proc/self/fd hold absolute paths, so the comparison in the script needs one
    // too.
    const std::string path = std::filesystem::absolute(file("ro.dat", 3000)).string();
    chmod(path.c_str(), 0444);
    int checked = 0;
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
        if (e.kind != Kind::frame || e.header) return false;
        // Find the sender's descriptor for the file and read its flags.
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            // With an error code a descriptor that vanished during the walk yields an empty path
            // and is passed over, where the other overload would throw.
            std::error_code ec;
            if (std::filesystem::read_symlink(fd.path(), ec) != path) continue;
            const std::string info = read_text("/proc/self/fdinfo/" + fd.path().filename().string());
            const auto at = info.find("flags:");
            // The kernel prints the flags in octal, hence base 8. The 6 steps over "flags:" and
            // strtol skips the blank that follows.
            const long flags = std::strtol(info.c_str() + at + 6, nullptr, 8);
            // The mask leaves the access mode and drops unrelated bits such as close-on-exec.
            EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
            ++checked;
        }
        return false;
    };
    ASSERT_EQ(send(path), 1);
    EXPECT_TRUE(completed);
    // 3000 bytes make five blocks of 512 and one of 440. Without this count a lookup that never
    // matched would pass unnoticed.
    EXPECT_EQ(checked, 6);  // once per data frame
}

TEST_F(SenderTest, ReadOnlyFileIsSentByAUserWhoMayNotWriteIt) {
    open_line(2400);
    // Root may write any file, so the sending runs as an unprivileged user.
    char ro_dir[] = "/tmp/pcord-ro-XXXXXX";
    ASSERT_NE(mkdtemp(ro_dir), nullptr);
    // mkdtemp creates the directory with mode 0700, which the unprivileged user could not enter.
    chmod(ro_dir, 0755);
    const std::string path = std::string(ro_dir) + "/ro.dat";
    write_file(path, 3000);
    chmod(path.c_str(), 0444);
    // The body runs in a child process, so the change of user doesn't reach later tests. The group
    // goes first, because after setuid the right to change it is gone. Exit codes: 2 the change of
    // user was refused, 3 the file could be opened for writing, 1 the send failed, 0 the file was
    // confirmed.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
            FileHandle handle = -1;
            if (file_open(path.c_str(), 2, &handle) == 0) std::_Exit(3);  // writable after all
            SendRun run;
            const Sent result = send_file(path.c_str(), "RO.DAT", run);
            std::_Exit(result == Sent::confirmed && exit_status == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Done in the parent, which has kept its own user and may remove the directory.
    std::filesystem::remove_all(ro_dir);
}

// ---------------------------------------------------------------------------
// Completion

TEST_F(SenderTest, CompletionAckForTheBlockAfterTheLastCompletesAndLogs) {
    open_line(2400, 240);  // at the line's own pace, so that the rating means something
    ASSERT_EQ(send(file("f.dat", 3000)), 1);
    EXPECT_TRUE(completed);
    EXPECT_EQ(exit_status, 0);
    const std::string log = read_text("pcord.log");
    const std::string prefix = "F.DAT           2400  pbs     3000 bytes ";
    // rfind from position 0 succeeds at the start of the text or not at all, which makes it a
    // prefix test.
    ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
    // atoi stops at the first character that isn't a digit, so what follows the number does no
    // harm.
    const int rating = std::atoi(log.c_str() + prefix.size());
    EXPECT_GE(rating, 90) << log;  // header, checks and the ack cost a little
    EXPECT_LE(rating, 101) << log;
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    // Padded and cut to the 30 cells of the field, so the check also covers blanks after the
    // percent sign.
    EXPECT_EQ(cells_text(9, 25, 30),
              ("Efficiency Rating, " + std::to_string(rating) + "%" + std::string(30, ' ')).substr(0, 30));
}

TEST_F(SenderTest, InvalidComplementIsDroppedAndTheValidAckStillCompletes) {
    open_line(2400);
    int32_t eot_at = -1;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind != Kind::eot) return false;
        eot_at = e.at;
        p.reply({ACK, 7, 0x00});  // 7 is right, its complement is not
        // 3000 bytes are six blocks, so the ack must name block 7 with complement 0xFF - 7 = 0xF8.
        p.reply_after(500, completion_ack(7));
        return true;
    };
    ASSERT_EQ(send(file("f.dat", 3000)), 1);
    // eot_at follows the latest EOT, so exactly 5 s also shows that the dropped ack drew no later
    // repeat.
    EXPECT_EQ(fake_clock_now() - eot_at, 500);
    // is_empty throws when the path doesn't exist, so a log that was never written fails here as
    // well.
    EXPECT_FALSE(std::filesystem::is_empty("pcord.log"));
}

TEST_F(SenderTest, AckForTheLastBlockInsteadOfTheNextDoesNotCompleteAndTimesOut) {
    open_line(2400);
    int32_t eot_at = -1;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind != Kind::eot) return false;
        if (eot_at < 0) eot_at = e.at;  // the repeats do not renew the deadline
        // Well formed, but it names block 6, the last one sent, where completion takes 7.
        p.reply(completion_ack(6));
        return true;
    };
    EXPECT_EQ(send(file("f.dat", 3000)), 0);
    EXPECT_FALSE(completed);
    EXPECT_EQ(exit_status, 1);
    // 90 s counted from the first EOT.
    EXPECT_EQ(fake_clock_now() - eot_at, 9000);
    EXPECT_FALSE(std::filesystem::exists("pcord.log"));
}

TEST_F(SenderTest, CarrierLostAfterTheLastEotFailsTheFile) {
    open_line(2400);
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
        if (e.kind != Kind::eot) return false;
        // The hang-up comes 1 s into the wait for the ack. Returning true keeps the peer from
        // confirming the file before that.
        scripted_line().hangup_at = fake_clock_now() + 100;
        return true;
    };
    EXPECT_EQ(send(file("f.dat", 3000)), 0);
    // 1 here, unlike a carrier lost before the start: by now the file's data has gone out.
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(fake_clock_now() - scripted_line().hangup_at, 0);  // woke at once
}

TEST_F(SenderTest, CarrierLostMidFileFailsTheFile) {
    open_line(2400);
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
        // Drops the carrier once the second of six blocks is through, with more still to send.
        if (e.kind == Kind::frame && !e.header && e.number == 2) scripted_line().carrier = false;
        return false;
    };
    EXPECT_EQ(send(file("f.dat", 3000)), 0);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(peer.count(Kind::eot), 0);
}

}  // namespace
