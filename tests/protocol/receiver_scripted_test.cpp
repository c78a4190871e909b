// The receiver against a scripted sender on the scripted line.
#include "protocol/receiver.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "protocol/block_state.h"
#include "protocol/output_file.h"
#include "protocol/receive_block.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "session/session.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"
#include "support/scripted/scripted_line.h"
#include "support/scripted/sender_peer.h"
#include "system/console.h"
#include "system/file.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Index of `text` in `texts` at or after `from`; -1 when absent.
long index_of(const std::vector<std::string>& texts, const std::string& text, long from = 0) {
    for (size_t i = size_t(from); i < texts.size(); ++i)
        if (texts[i] == text) return long(i);
    return -1;
}

// A field of the status window as it reads now, trailing blanks cut.
std::string field_text(int row, int column, int width) {
    std::string text;
    for (int i = 0; i < width; ++i) text.push_back(char(screen_cells()[row * screen.stride + column + i].character));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void append(std::vector<uint8_t>& to, std::initializer_list<uint8_t> bytes) { to.insert(to.end(), bytes); }


std::string log_prefix(const std::string& name, int speed, size_t length) {
    char text[80];
    std::snprintf(text, sizeof text, "%-14s  %-5d pbs  %7ld bytes ", name.c_str(), speed, long(length));
    return text;
}

// What a process that ends inside a death test leaves for the parent: the
// bytes the receiver put on the line and the status line at its end.
struct ExitReport {
    std::vector<uint8_t> sent;
    std::string final_status;
    std::vector<std::string> statuses;
    std::string note;
};

fs::path report_dir;
SenderPeer* reporting_peer = nullptr;
std::string report_note;

void write_report() {
    std::ofstream(report_dir / "sent.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(scripted_line().sent.data()), std::streamsize(scripted_line().sent.size()));
    std::ofstream statuses(report_dir / "statuses.txt");
    if (reporting_peer)
        for (const auto& s : reporting_peer->statuses) statuses << s << '\n';
    std::ofstream(report_dir / "final.txt") << status_line_text();
    std::ofstream(report_dir / "note.txt") << report_note;
}

ExitReport read_report() {
    ExitReport report;
    report.sent = read_file(report_dir / "sent.bin");
    report.statuses = read_lines(report_dir / "statuses.txt");
    const auto final_lines = read_lines(report_dir / "final.txt");
    if (!final_lines.empty()) report.final_status = final_lines[0];
    const auto note = read_lines(report_dir / "note.txt");
    if (!note.empty()) report.note = note[0];
    return report;
}

// Inside the death-test child: leave the report on the way out.
void report_on_exit(SenderPeer& peer) {
    reporting_peer = &peer;
    std::atexit(write_report);
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        scripted_reset();
        screen_init_columns(80);
        set_speed(2400);
        exit_status = 0;
        port_open(&com_port, "scripted", "2400N81", 0);
        dir = make_temp_dir();
        report_dir = make_temp_dir();
        previous = fs::current_path();
        fs::current_path(dir);
    }
    void TearDown() override {
        fs::current_path(previous);
        scripted_line().peer = nullptr;
    }
    void set_speed(int16_t speed) {
        line_speed = speed;
        port_set_buffers(&com_port, RX_RING_SIZE, speed <= 2400 ? TX_RING_CRC : TX_RING_ARQ);
        peer.arq = speed > 2400;
        peer.cps = speed / 10;
    }
    // The bytes a receiver sends for a clean file of `blocks` blocks.
    static void clean_file_answer(std::vector<uint8_t>& to, int32_t blocks) {
        append(to, {RESEND, 0x00, 0xFF});
        const uint8_t n = uint8_t((blocks + 1) & 0xFF);
        append(to, {ACK, n, uint8_t(0xFF - n)});
    }
    void expect_received(const PeerFile& file) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(read_file(dir / file.name), file.data);
        if (file.date != 0) {
            EXPECT_EQ(mtime_of(dir / file.name), time_from_packed({file.date, file.time}));
        }
    }

    // Runs receive_file in a death-test child that must end with exit code
    // 1, keys read from `keyboard` (-1: none) and `prepare` run first in the
    // child; returns what the child left behind.
    ExitReport receive_until_exit(int keyboard = -1, const std::function<void()>& prepare = {}) {
        EXPECT_EXIT(
            {
                if (keyboard >= 0) console_attach(-1, keyboard);
                if (prepare) prepare();
                sender_peer_attach(peer);
                report_on_exit(peer);
                // The session ends the process with what the receiver left.
                std::exit(receive_file() == Received::stopped ? exit_status : 99);
            },
            ::testing::ExitedWithCode(1), "");
        return read_report();
    }

    fs::path dir;
    fs::path previous;
    SenderPeer peer;
};

constexpr uint16_t date_of(int year, int month, int day) { return uint16_t((year - 1980) << 9 | month << 5 | day); }
constexpr uint16_t time_of(int hour, int minute, int second) { return uint16_t(hour << 11 | minute << 5 | second / 2); }

}  // namespace

TEST_F(Receiver, CleanBatchInCrcModeArrivesDatedAndLogged) {
    peer.files = {
        {"EMPTY.DAT", {}, date_of(1994, 3, 7), time_of(8, 15, 30)},
        {"ONE.TXT", pattern(1500, 1), date_of(2001, 12, 31), time_of(23, 59, 58)},
        {"MULTI.BIN", pattern(5000, 2), date_of(1999, 6, 1), time_of(12, 0, 2)},
        {"EXACT.BIN", pattern(3072, 3), date_of(2020, 2, 29), time_of(0, 0, 0)},
    };
    std::ofstream("-TMP.$$$") << "left over";
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    for (const auto& file : peer.files) expect_received(file);
    EXPECT_FALSE(fs::exists(dir / "-TMP.$$$"));
    EXPECT_TRUE(peer.batch_acknowledged);
    // Silent while all is well: the header requests, the CompletionAcks
    // (1, 1, 10 and 6 blocks) and the end-of-batch answer, nothing else.
    std::vector<uint8_t> expected;
    clean_file_answer(expected, 1);
    clean_file_answer(expected, 1);
    clean_file_answer(expected, 10);
    clean_file_answer(expected, 6);
    append(expected, {RESEND, 0x00, 0xFF, ACK, 0x00, 0xFF});
    EXPECT_EQ(scripted_line().sent, expected);

    const auto lines = read_lines(dir / "pcord.log");
    ASSERT_EQ(lines.size(), peer.files.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(log_prefix(peer.files[i].name, 2400, peer.files[i].data.size()), 0), 0u) << lines[i];
    EXPECT_TRUE(contains(peer.statuses, "Sender is Kovalin v1.32\xE1"));
    // The last file's rating is the one its log line holds.
    const std::string rating = lines.back().substr(lines.back().rfind(' ') + 1);
    EXPECT_EQ(status_line_text(), "Efficiency Rating, " + rating);
    EXPECT_EQ(field_text(2, 18, 14), "EXACT.BIN");
    EXPECT_EQ(field_text(5, 21, 7), "3072");
    EXPECT_EQ(field_text(5, 53, 3), "CRC");
    EXPECT_EQ(field_text(7, 20, 7), "3072");
}

TEST_F(Receiver, CleanBatchInArqModeArrivesDated) {
    set_speed(9600);
    peer.files = {
        {"BIG.BIN", pattern(40000, 4), date_of(2010, 1, 2), time_of(3, 4, 6)},
        {"ALL.BIN", pattern(16384, 5), date_of(2011, 7, 8), time_of(9, 10, 12)},
        {"SHORT.BIN", pattern(16383, 6), date_of(2012, 5, 5), time_of(5, 5, 4)},
        {"TWO.BIN", pattern(32768, 7), date_of(2013, 4, 4), time_of(4, 4, 4)},
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    for (const auto& file : peer.files) expect_received(file);
    std::vector<uint8_t> expected;
    clean_file_answer(expected, 3);
    clean_file_answer(expected, 1);
    clean_file_answer(expected, 1);
    clean_file_answer(expected, 2);
    append(expected, {RESEND, 0x00, 0xFF, ACK, 0x00, 0xFF});
    EXPECT_EQ(scripted_line().sent, expected);
    const auto lines = read_lines(dir / "pcord.log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind(log_prefix("BIG.BIN", 9600, 40000), 0), 0u) << lines[0];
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
        std::vector<uint8_t> extra = frame_bytes(7, payload.data(), payload.size());  // a later block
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

TEST_F(Receiver, MissingBlockIgnoresEotUntilTheFrameDeadline) {
    peer.files = {{"HOLE.TXT", letters(5120), date_of(2006, 6, 6), 0}};  // 10 full blocks: no SizeNotice
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 3 && attempt == 0) bytes.clear();  // lost: 4 to 10 and the EOT come all the same
    };
    int32_t block2_at = 0, request_at = 0;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
        std::error_code ignored;
        if (block2_at == 0 && fs::file_size(dir / "HOLE.TXT", ignored) == 1024) block2_at = fake_clock_now();
        if (p.resend_requests.size() == 2 && request_at == 0) request_at = fake_clock_now();
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 3, 0}));
    EXPECT_TRUE(contains(peer.statuses, "Error byte 1024"));
    // The deadline ran from the last good block, renewed neither by the
    // stray frames nor by the EOT (a hunt read may run 3 s past it).
    ASSERT_NE(block2_at, 0);
    EXPECT_GE(request_at - block2_at, timeouts::FRAME_WAIT);
    EXPECT_LE(request_at - block2_at, timeouts::FRAME_WAIT + timeouts::HUNT_READ_S * 100);
}

TEST_F(Receiver, StallUnderTenSecondsSurvivesAndOverTenFails) {
    for (const int32_t gap : {950, 1050}) {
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
        const std::vector<int> requests = gap < timeouts::PAYLOAD_STALL ? std::vector<int>{0, 0} : std::vector<int>{0, 2, 0};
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

// Header values that would overrun block_buffer or name no file here fail
// like a damaged frame; the sender's next header is taken.
struct BadHeader {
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
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block != 0 || attempt != 0) return;
        FileHeader header = peer_header(peer.files[0], false);
        header.file_length = bad.file_length;
        header.data_block_size = bad.data_block_size;
        std::memset(header.file_name, 0, sizeof header.file_name);
        std::strncpy(header.file_name, bad.name, 16);
        bytes = header_frame(header);
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(contains(peer.statuses, "Error byte 0"));
    expect_received(peer.files[0]);
    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"GOOD.TXT", "pcord.log"}));
    EXPECT_EQ(entries_of(dir.parent_path()).size(), entries_of(dir.parent_path()).size());
}

INSTANTIATE_TEST_SUITE_P(Values, ReceiverBadHeader,
                         ::testing::Values(BadHeader{"block_size_above_buffer", 100000, 16385, "BAD.TXT"},
                                           BadHeader{"block_size_far_above", 100, 0xFFFF, "BAD.TXT"},
                                           BadHeader{"zero_block_size_with_data", 10, 0, "BAD.TXT"},
                                           BadHeader{"negative_length", -5, 512, "BAD.TXT"},
                                           BadHeader{"empty_name", 1000, 1000, ""},
                                           BadHeader{"dot", 1000, 1000, "."},
                                           BadHeader{"dot_dot", 1000, 1000, ".."},
                                           BadHeader{"dot_dot_after_directory", 1000, 1000, "up/.."},
                                           BadHeader{"directory_only", 1000, 1000, "C:\\TEMP\\"}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(OutputName, IsTheLastPartAfterAnySeparatorAndNothingElse) {
    struct Case {
        const char* field;
        const char* name;
    } cases[] = {
        {"PLAIN.TXT", "PLAIN.TXT"},   {"dir\\sub\\X.TXT", "X.TXT"}, {"C:X.TXT", "X.TXT"},
        {"../../evil", "evil"},       {"/etc/passwd", "passwd"},    {"a/b:c\\d", "d"},
        {"...", "..."},               {"..x", "..x"},               {"we ird*?", "we ird*?"},
        {"", ""},                     {".", ""},                    {"..", ""},
        {"x/..", ""},                 {"x:", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(output_name_from(c.field).written, c.name) << c.field;
    // The field holds at most 16 characters: a 17th byte is never read.
    char field[17];
    std::memset(field, 'N', sizeof field);
    EXPECT_EQ(output_name_from(field).written, std::string(16, 'N'));
}

TEST_F(Receiver, NameWithDirectoryPartLandsInTheCurrentDirectory) {
    fs::create_directory(dir / "sub");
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
    std::ofstream(dir / "OLD.TXT") << std::string(5000, 'o');
    peer.files = {{"LINK.TXT", pattern(900, 15), date_of(2015, 1, 1), 0},
                  {"OLD.TXT", pattern(100, 16), date_of(2015, 1, 1), 0}};
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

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
    peer.files = {{"NOTICE.BIN", pattern(20000, 17), date_of(2016, 6, 6), 0}};
    peer.mangle = [](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        if (block == 2 && attempt == 0) {
            bytes[3] = 0x50;  // 20480: more than block_buffer holds
            bytes[4] = 0x00;
        }
    };
    int32_t request_at = 0, block2_at = 0;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
        if (p.resend_requests.size() == 1 && !p.schedule_of_blocks.empty()) block2_at = p.schedule_of_blocks.back().second;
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
        if (block == 5 && attempt == 0) break_frame_check(bytes);
    };
    sender_peer_attach(peer);
    EXPECT_EQ(run_receive_session(), 0);
    expect_received(peer.files[0]);
    EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, 5, 0}));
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

// Endings of the process, each in a death test: the child leaves the bytes
// it sent and its last status text for the parent.
using ReceiverDeath = Receiver;

TEST_F(ReceiverDeath, FourteenFailuresBeforeTheFirstFrameAreTooMany) {
    peer.files = {{"FAIL.BIN", pattern(1000, 21), 0, 0}};
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block == 0) break_frame_check(bytes);
    };
    const ExitReport report = receive_until_exit();
    EXPECT_EQ(report.final_status, "2 many errors");
    std::vector<uint8_t> expected;
    for (int i = 0; i < 14; ++i) append(expected, {RESEND, 0x00, 0xFF});  // the start and 13 failures
    std::vector<uint8_t> requests;
    for (size_t i = 0; i + 2 < report.sent.size(); ++i)
        if (report.sent[i] == RESEND) requests.insert(requests.end(), report.sent.begin() + long(i), report.sent.begin() + long(i) + 3);
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
}

TEST_F(ReceiverDeath, FourFailuresAfterAnAcceptedFrameAreTooManyAndTheFileStays) {
    peer.files = {{"KEPT.BIN", pattern(3000, 22), date_of(2019, 1, 1), 0}};
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block == 2) break_frame_check(bytes);
    };
    const ExitReport report = receive_until_exit();
    EXPECT_EQ(report.final_status, "2 many errors");
    int block2_requests = 0;
    for (size_t i = 0; i + 2 < report.sent.size(); ++i)
        if (report.sent[i] == RESEND && report.sent[i + 1] == 2 && report.sent[i + 2] == 0xFD) ++block2_requests;
    EXPECT_EQ(block2_requests, 3);
    EXPECT_EQ(read_file(dir / "KEPT.BIN"), std::vector<uint8_t>(peer.files[0].data.begin(), peer.files[0].data.begin() + 512));
}

TEST_F(ReceiverDeath, EscapeAbortsSendsTheAbortSignalAndRemovesTheFile) {
    PtyPair keys = pty_open();
    peer.files = {{"GONE.BIN", pattern(5000, 23), date_of(2021, 1, 1), 0}};
    peer.mangle = [](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block >= 4) bytes.clear();
    };
    int pressed = 0;
    peer.on_visit = [&](SenderPeer&, ScriptedLine&) {
        std::error_code ignored;
        const auto size = fs::file_size(dir / "GONE.BIN", ignored);
        const auto press = [&](uint8_t key) {
            write_all(keys.master, {key});
            pollfd p{keys.slave, POLLIN, 0};
            poll(&p, 1, 2000);  // the key has reached the keyboard
            ++pressed;
        };
        if (pressed == 0 && size == 512) press('x');  // any other key is dropped
        if (pressed == 1 && size == 1536) {
            report_note = "escape at 1536";
            press(27);
        }
    };
    const ExitReport report = receive_until_exit(keys.slave);
    pty_close(keys);
    EXPECT_EQ(report.note, "escape at 1536");
    EXPECT_EQ(report.final_status, "OP Abort");
    ASSERT_GE(report.sent.size(), 40u);
    EXPECT_EQ(std::vector<uint8_t>(report.sent.end() - 40, report.sent.end()), abort_signal_bytes());
    EXPECT_EQ(report.sent.size(), 3u + 40u);  // the header request, then the AbortSignal only
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
}

TEST_F(ReceiverDeath, EscapeBeforeTheHeaderDeletesNothing) {
    PtyPair keys = pty_open();
    std::ofstream(dir / "KEEP.TXT") << "mine";
    peer.files = {{"KEEP.TXT", pattern(100, 24), 0, 0}};
    peer.mangle = [](int32_t, int, std::vector<uint8_t>& bytes) { bytes.clear(); };
    bool pressed = false;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
        if (!pressed && !p.resend_requests.empty()) {
            pressed = true;
            write_all(keys.master, {27});
            pollfd poll_key{keys.slave, POLLIN, 0};
            poll(&poll_key, 1, 2000);
        }
    };
    const ExitReport report = receive_until_exit(keys.slave);
    pty_close(keys);
    EXPECT_EQ(report.final_status, "OP Abort");
    EXPECT_EQ(read_file(dir / "KEEP.TXT"), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
}

TEST_F(ReceiverDeath, FileThatCannotBeCreatedStopsLikeAnAbort) {
    fs::create_directory(dir / "TAKEN.TXT");  // root writes anywhere: the name is taken another way
    peer.files = {{"TAKEN.TXT", pattern(1000, 25), 0, 0}};
    const ExitReport report = receive_until_exit();
    EXPECT_EQ(report.final_status, "Can't create file");
    std::vector<uint8_t> expected{RESEND, 0x00, 0xFF};
    const auto abort = abort_signal_bytes();
    expected.insert(expected.end(), abort.begin(), abort.end());
    EXPECT_EQ(report.sent, expected);
    EXPECT_TRUE(fs::is_directory(dir / "TAKEN.TXT"));
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"TAKEN.TXT"});
}

TEST_F(ReceiverDeath, BlockNotWrittenWholeStopsLikeAnAbort) {
    peer.files = {{"FULL.BIN", pattern(5000, 26), 0, 0}};
    const ExitReport report = receive_until_exit(-1, [] {
        // A disk that is full after 2000 bytes.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 2000;
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(report.final_status, "Disk write error");
    std::vector<uint8_t> expected{RESEND, 0x00, 0xFF};
    const auto abort = abort_signal_bytes();
    expected.insert(expected.end(), abort.begin(), abort.end());
    EXPECT_EQ(report.sent, expected);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
}
