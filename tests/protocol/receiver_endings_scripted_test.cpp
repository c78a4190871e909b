// How a reception ends short of a file: the line lost, a line that will not
// go quiet, too many errors, the operator, a file that cannot be written.
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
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

// A key typed on the keyboard's pty, once it has reached the keyboard side.
void press_key(const PtyPair& keys, uint8_t key) {
    write_all(keys.master, {key});
    pollfd arrived{keys.slave, POLLIN, 0};
    poll(&arrived, 1, 2000);
}

TEST_F(Receiver, CarrierLostAfterTheHeaderKeepsThePartialFile) {
    const uint16_t date = date_of(1995, 5, 5);
    peer.files = {{"PART.BIN", pattern(5000, 19), date, 0}};
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block >= 4) bytes.clear();
    };
    int32_t hangup = -1;
    peer.on_visit = [&](SenderPeer&, ScriptedLine& line) {
        std::error_code ignored;
        if (hangup < 0 && fs::file_size(dir / "PART.BIN", ignored) == 1536) {
            hangup = fake_clock_now() + 100;
            line.hangup_at = hangup;
        }
    };
    sender_peer_attach(peer);

    EXPECT_EQ(receive_file(), Received::stopped);

    EXPECT_EQ(exit_status, 1);
    const auto data = read_file(dir / "PART.BIN");
    EXPECT_EQ(data, std::vector<uint8_t>(peer.files[0].data.begin(), peer.files[0].data.begin() + 1536));
    EXPECT_NE(mtime_of(dir / "PART.BIN"), time_from_packed({date, 0}));
    EXPECT_EQ(peer.resend_requests, std::vector<int>{0});
    // Acted on at once, not after the frame deadline.
    ASSERT_GE(hangup, 0);
    EXPECT_LT(fake_clock_now() - hangup, timeouts::HUNT_READ_S * 100 + 1);
}

// Once the HAIL is answered a file is announced: losing the line before its
// header leaves it not received, which the exit code says.
TEST_F(Receiver, CarrierLostAfterTheHailBeforeTheHeaderFails) {
    scripted_line().deliver({HAIL});
    scripted_line().hangup_at = fake_clock_now() + 100;
    EXPECT_EQ(receive_file(), Received::stopped);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(scripted_line().sent, (std::vector<uint8_t>{RESEND, 0x00, 0xFF}));
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
}

TEST_F(Receiver, LineThatDoesNotGoQuietDropsDtr) {
    peer.files = {{"NOISY.BIN", letters(2000), date_of(2018, 1, 1), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 1 && attempt == 0) break_frame_check(bytes);
    };
    int32_t noise_from = -1;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
        if (p.recovery_calls == 1 && noise_from < 0) {
            // A stream of noise behind the RecoveryCall for 40 s.
            noise_from = fake_clock_now() + p.recovery_delay;
            for (int32_t t = 0; t <= 4000; ++t) line.deliver_after(p.recovery_delay + t, {'z'});
        }
        if (line.dtr_drops > 0) line.carrier = false;  // the modem hangs up
    };
    sender_peer_attach(peer);

    EXPECT_EQ(receive_file(), Received::stopped);

    EXPECT_EQ(scripted_line().dtr_drops, 1);
    EXPECT_EQ(peer.ready_signals, 0);
    EXPECT_EQ(exit_status, 1);
    EXPECT_GE(fake_clock_now() - noise_from, timeouts::QUIET_WAIT - 1);
}

// Endings that stop the batch: the receiver leaves exit_status 1 and the
// session ends the process with it.
using ReceiverStops = Receiver;

TEST_F(ReceiverStops, FourteenFailuresBeforeTheFirstFrameAreTooMany) {
    peer.files = {{"FAIL.BIN", pattern(1000, 21), 0, 0}};
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block == 0) break_frame_check(bytes);
    };
    receive_until_stopped();
    const auto& sent = scripted_line().sent;
    EXPECT_EQ(status_line_text(), "2 many errors");
    std::vector<uint8_t> expected;
    for (int i = 0; i < 14; ++i) append(expected, {RESEND, 0x00, 0xFF});  // the start and 13 failures
    std::vector<uint8_t> requests;
    for (size_t i = 0; i + 2 < sent.size(); ++i)
        if (sent[i] == RESEND) requests.insert(requests.end(), sent.begin() + long(i), sent.begin() + long(i) + 3);
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
}

TEST_F(ReceiverStops, FourFailuresAfterAnAcceptedFrameAreTooManyAndTheFileStays) {
    peer.files = {{"KEPT.BIN", pattern(3000, 22), date_of(2019, 1, 1), 0}};
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block == 2) break_frame_check(bytes);
    };
    receive_until_stopped();
    const auto& sent = scripted_line().sent;
    EXPECT_EQ(status_line_text(), "2 many errors");
    int block2_requests = 0;
    for (size_t i = 0; i + 2 < sent.size(); ++i)
        if (sent[i] == RESEND && sent[i + 1] == 2 && sent[i + 2] == 0xFD) ++block2_requests;
    EXPECT_EQ(block2_requests, 3);
    EXPECT_EQ(read_file(dir / "KEPT.BIN"),
              std::vector<uint8_t>(peer.files[0].data.begin(), peer.files[0].data.begin() + 512));
}

TEST_F(ReceiverStops, EscapeAbortsSendsTheAbortSignalAndRemovesTheFile) {
    PtyPair keys = pty_open();
    peer.files = {{"GONE.BIN", pattern(5000, 23), date_of(2021, 1, 1), 0}};
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block >= 4) bytes.clear();
    };
    int pressed = 0;
    std::string note;
    peer.on_visit = [&](SenderPeer&, ScriptedLine&) {
        std::error_code ignored;
        const auto size = fs::file_size(dir / "GONE.BIN", ignored);
        const auto press = [&](uint8_t key) {
            press_key(keys, key);
            ++pressed;
        };
        if (pressed == 0 && size == 512) press('x');  // any other key is dropped
        if (pressed == 1 && size == 1536) {
            note = "escape at 1536";
            press(27);
        }
    };
    receive_until_stopped(keys.slave);
    const auto& sent = scripted_line().sent;
    pty_close(keys);
    EXPECT_EQ(note, "escape at 1536");
    EXPECT_EQ(status_line_text(), "OP Abort");
    ASSERT_GE(sent.size(), 40u);
    EXPECT_EQ(std::vector<uint8_t>(sent.end() - 40, sent.end()), abort_signal_bytes());
    EXPECT_EQ(sent.size(), 3u + 40u);  // the header request, then the AbortSignal only
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
}

// A 16 KB frame takes 8.5 s at 19200: Esc pressed while it comes in acts
// within half a second, not at the frame's end.
TEST_F(ReceiverStops, EscapeDuringALongFrameActsWithinHalfASecond) {
    PtyPair keys = pty_open();
    set_speed(19200);
    peer.files = {{"LONG.BIN", pattern(40000, 29), date_of(2021, 1, 1), 0}};
    int32_t pressed_at = -1;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
        // Block 1 has been arriving for 4 s.
        if (pressed_at >= 0 || p.schedule_of_blocks.size() < 2) return;
        if (fake_clock_now() - p.schedule_of_blocks[1].second < 400) return;
        pressed_at = fake_clock_now();
        press_key(keys, 27);
    };
    receive_until_stopped(keys.slave);
    pty_close(keys);
    EXPECT_EQ(status_line_text(), "OP Abort");
    ASSERT_GE(pressed_at, 0);
    EXPECT_LE(fake_clock_now() - pressed_at, 60);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
}

TEST_F(ReceiverStops, EscapeBeforeTheHeaderDeletesNothing) {
    PtyPair keys = pty_open();
    std::ofstream(dir / "KEEP.TXT") << "mine";
    peer.files = {{"KEEP.TXT", pattern(100, 24), 0, 0}};
    peer.mangle = [](int32_t, int, std::vector<uint8_t>& bytes) { bytes.clear(); };
    bool pressed = false;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
        if (!pressed && !p.resend_requests.empty()) {
            pressed = true;
            press_key(keys, 27);
        }
    };
    receive_until_stopped(keys.slave);
    pty_close(keys);
    EXPECT_EQ(status_line_text(), "OP Abort");
    EXPECT_TRUE(sent_ends_with(abort_signal_bytes()));
    EXPECT_EQ(read_file(dir / "KEEP.TXT"), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
}

TEST_F(ReceiverStops, FileThatCannotBeCreatedStopsLikeAnAbort) {
    fs::create_directory(dir / "TAKEN.TXT");  // root writes anywhere: the name is taken another way
    peer.files = {{"TAKEN.TXT", pattern(1000, 25), 0, 0}};
    receive_until_stopped();
    const auto& sent = scripted_line().sent;
    EXPECT_EQ(status_line_text(), "Can't create file");
    std::vector<uint8_t> expected{RESEND, 0x00, 0xFF};
    const auto abort = abort_signal_bytes();
    expected.insert(expected.end(), abort.begin(), abort.end());
    EXPECT_EQ(sent, expected);
    EXPECT_TRUE(fs::is_directory(dir / "TAKEN.TXT"));
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"TAKEN.TXT"});
}

// A disk that is full after `room` bytes of a file: mid-file, one byte
// short of the end, where only the write ahead of the CompletionAck can
// tell (blocks that come in quick succession are written together), and in
// a piece written while the next one gathers. Never confirmed, and nothing
// is left.
struct DiskFullCase {
    int32_t length;
    int room;
};

class DiskFull : public ReceiverStops, public ::testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFull, StopsLikeAnAbortAndIsNeverConfirmed) {
    peer.files = {{"FULL.BIN", pattern(GetParam().length, 26), 0, 0}};
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = rlim_t(GetParam().room);
    setrlimit(RLIMIT_FSIZE, &limit);
    receive_until_stopped();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    const auto& sent = scripted_line().sent;
    EXPECT_EQ(status_line_text(), "Disk write error");
    std::vector<uint8_t> expected{RESEND, 0x00, 0xFF};
    const auto abort = abort_signal_bytes();
    expected.insert(expected.end(), abort.begin(), abort.end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(ReceiverStops, DiskFull,
                         ::testing::Values(DiskFullCase{5000, 2000}, DiskFullCase{5000, 4999},
                                           DiskFullCase{400000, 150000}, DiskFullCase{400000, 399999}));
}  // namespace
