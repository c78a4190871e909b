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
#include "system/console.h"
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

// The Trans Time estimate follows the rate the port runs at: -L's when
// given (a null-modem at 460800 under a 19200 line speed), else the line
// speed. The log keeps the line speed.
TEST_F(SenderTest, TheEstimateFollowsThePortRate) {
    struct Case {
        int32_t port_rate;
        const char* estimate;
    };
    for (const Case& c : {Case{460800, " 0 Min 04 Sec"}, Case{0, " 1 Min 40 Sec"}, Case{9600, " 3 Min 20 Sec"}}) {
        SCOPED_TRACE(c.port_rate);
        scripted_reset();
        com_port = AsyncPort{};
        std::filesystem::remove("pcord.log");
        port_rate = c.port_rate;
        open_line(19200);
        ASSERT_EQ(send(file("f.dat", 192000)), 1);
        port_rate = 0;
        EXPECT_TRUE(completed);
        EXPECT_EQ(cells_text(7, 53, 13), c.estimate);
        EXPECT_EQ(read_text("pcord.log").rfind("F.DAT           19200 pbs   192000 bytes ", 0), 0u)
            << read_text("pcord.log");
    }
}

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
// A path that names no file it can send is skipped, and the user is told
// which and why: on the status line and, whole, on standard error.
TEST_F(SenderTest, PathsThatNameNoFileAreSkippedAfterTheFirstHailNamingTheReason) {
    struct Case {
        const char* path;
        const char* said;
        const char* shown = nullptr;  // on the status line, when not the same
    };
    std::vector<Case> cases = {
        {"missing.dat", "missing.dat: No such file or directory, skipped"},
        {"sub", "sub: Is a directory, skipped"},
        {"", "\"\": empty file name, skipped"},
        {"gone/a-rather-long-name-of-a-file-not-there.dat",
         "gone/a-rather-long-name-of-a-file-not-there.dat: No such file or directory, skipped"},
        // No control byte reaches standard error; the window draws its glyph.
        {"bad\x1b[2Jname", "bad_[2Jname: No such file or directory, skipped",
         "bad\x1b[2Jname: No such file or directory, skipped"},
    };
    if (geteuid() != 0) cases.push_back({"locked.dat", "locked.dat: Permission denied, skipped"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\"");
        TearDown();
        SetUp();
        std::filesystem::create_directory("sub");
        write_file("locked.dat", 10);
        chmod("locked.dat", 0);
        const std::string errors = dir + "/stderr";
        console.notice_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(console.notice_fd, 0);
        peer = ReceiverPeer{};
        open_line(2400);
        EXPECT_EQ(send(c.path), 1);
        ::close(console.notice_fd);
        console.notice_fd = -1;
        EXPECT_EQ(last, Sent::skipped);
        EXPECT_EQ(exit_status, 1);
        EXPECT_EQ(peer.summary(), "HAIL");
        EXPECT_EQ(read_text(errors), std::string("pcord: ") + c.said + "\n");
        // The status line holds it within the window's frame (46 cells).
        std::string shown = std::string(c.shown ? c.shown : c.said).substr(0, 46);
        shown.resize(std::max<size_t>(shown.size(), 30), ' ');
        EXPECT_EQ(cells_text(9, 25, int(shown.size())), shown);
        EXPECT_EQ(cells_text(9, 71, 1), "\xBA");  // the frame's right side is untouched
    }
}

TEST_F(SenderTest, FileOfTwoGibibytesIsSkippedAsTooLarge) {
    open_line(9600);
    {
        const int fd = ::open("big.dat", O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(1) << 31), 0);  // sparse: no disk used
        ::close(fd);
    }
    EXPECT_EQ(send("big.dat"), 1);
    EXPECT_FALSE(completed);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(peer.summary(), "HAIL");
    EXPECT_EQ(cells_text(9, 25, 30), "big.dat: File too large, skipp");
    EXPECT_EQ(cells_text(9, 55, 10), "ed        ");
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

// The window says what the sender waits for: at once before the receiver
// has first answered; for a later file only when its HAIL goes unanswered
// (the last file's rating stays up while the receiver answers at once).
TEST_F(SenderTest, TheWaitForTheReceiverIsShownFirstAndWhenItIsLate) {
    open_line(2400);
    int hails = 0;
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind != Kind::hail) return false;
        ++hails;
        // The first file's receiver answers a second late; the second's at
        // once; the third's first HAIL goes unanswered.
        if (hails == 1) p.reply_after(100, {'C', 0x00, 0xFF});
        return hails == 1 || hails == 3;
    };
    // The status line while the sender sleeps, by the clock.
    std::vector<std::pair<int32_t, std::string>> seen;
    auto answer = scripted_line().peer;
    scripted_line().peer = [&](ScriptedLine& line) {
        seen.emplace_back(fake_clock_now(), cells_text(9, 25, 20));
        answer(line);
    };
    // What the status line showed over visits [from, seen.size()) up to a clock reading.
    const auto shown_since = [&](size_t from, int32_t until) {
        std::vector<std::string> texts;
        for (size_t i = from; i < seen.size(); ++i)
            if (seen[i].first <= until && (texts.empty() || texts.back() != seen[i].second))
                texts.push_back(seen[i].second);
        return texts;
    };
    size_t mark = seen.size();
    int32_t start = fake_clock_now();
    ASSERT_EQ(send(file("a.dat", 100)), 1);
    const auto first = shown_since(mark, start + 99);  // up to the answer
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), "Waiting for receiver");
    mark = seen.size();
    ASSERT_EQ(send(file("b.dat", 100)), 1);
    for (const auto& text : shown_since(mark, fake_clock_now())) EXPECT_NE(text, "Waiting for receiver");
    mark = seen.size();
    start = fake_clock_now();
    ASSERT_EQ(send(file("c.dat", 100)), 1);
    EXPECT_TRUE(completed);
    // Up to the repeated HAIL, 5 s on, the rating stays; then the wait shows.
    const auto late = shown_since(mark, start + 500);
    ASSERT_GE(late.size(), 2u);
    EXPECT_EQ(late[0].rfind("Efficiency Rating, ", 0), 0u) << testing::PrintToString(late);
    EXPECT_EQ(late[1], "Waiting for receiver") << testing::PrintToString(late);
    EXPECT_EQ(hails, 4);
}

// Bytes Count is what the line has carried: never more than has reached
// the line, never far behind it, and it follows the line while the last
// bytes drain after the EOT; the CompletionAck makes it the whole file.
TEST_F(SenderTest, BytesCountFollowsWhatTheLineCarried) {
    for (const int16_t speed : {int16_t(2400), int16_t(19200)}) {
        SCOPED_TRACE(speed);
        TearDown();
        SetUp();
        peer = ReceiverPeer{};
        const int32_t cps = speed / 10;
        open_line(speed, cps);
        const size_t size = 60000;
        int32_t eot_at = -1;
        int32_t last_change = -1;
        long shown_before = -1;
        int checks = 0;
        peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
            if (e.kind == Kind::eot && eot_at < 0) eot_at = fake_clock_now();
            return false;
        };
        auto answer = scripted_line().peer;
        scripted_line().peer = [&](ScriptedLine& line) {
            answer(line);
            const std::string field = cells_text(7, 20, 7);
            if (field.find_first_not_of(' ') == std::string::npos) return;
            const long shown = std::stol(field);
            // On the line: the HAIL, the header frame (51 bytes), 5 bytes of
            // every data frame and the SizeNotice around the file's bytes.
            const long on_line = long(line.sent.size());
            EXPECT_LE(shown, on_line);
            // At most a tenth of a second (a quarter after the EOT) and the
            // frames' own bytes behind.
            EXPECT_GE(shown, on_line - 1 - 51 - 5 * 120 - 5 - cps / 4 - 1) << "at " << fake_clock_now();
            if (shown != shown_before) last_change = fake_clock_now();
            shown_before = shown;
            ++checks;
        };
        ASSERT_EQ(send(file("sixty.dat", size)), 1);
        EXPECT_TRUE(completed);
        EXPECT_EQ(cells_text(7, 20, 7), "60000  ");
        ASSERT_GE(eot_at, 0);
        EXPECT_GT(checks, 100);
        // The ring and the kernel held seconds of line time when the EOT was
        // queued; the count went on moving until the line had carried it.
        EXPECT_GE(last_change, eot_at - 100);
    }
}
