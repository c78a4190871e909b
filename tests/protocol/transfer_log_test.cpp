// Efficiency rating and the transfer log on real files.
#include "protocol/transfer_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "screen/progress.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"
#include "system/console.h"
#include "system/file.h"

namespace {

// The Last Status/Error line: 30 cells at (9, 25).
std::string status_line() {
    std::string text;
    for (int i = 0; i < 30; ++i) text += char(screen_cells()[9 * screen.stride + 25 + i].character);
    return text;
}

std::string padded(const std::string& text) { return text + std::string(30 - text.size(), ' '); }

}  // namespace

TEST(EfficiencyRating, WorkedValuesAndTruncations) {
    struct Case {
        int32_t length;
        int32_t hundredths;
        int16_t speed;
        int16_t rating;
    };
    const Case cases[] = {
        {102400, 45000, 2400, 96}, {51200, 22050, 2400, 100}, {16384, 910, 19200, 94},
        {0, 3, 2400, 5},           {0, 100000, 2400, 5},  // a 0-byte file rates 5 at 2400 whatever its time
        {0, 3, 300, 40},           {0, 3, 19200, 0},          {100, 5, 2400, 421},  // under a tenth counts as one tenth
        {10240, 500, 2400, 855},                                                    // more than 100 is possible
        {2000000, 5, 19200, -82},                                                   // the 16-bit truncations wrap
    };
    for (const Case& c : cases) {
        EXPECT_EQ(efficiency_rating(c.length, 1000, 1000 + c.hundredths, c.speed), c.rating)
            << c.length << " bytes in " << c.hundredths;
    }
    // Readings across the signed wrap still give the right elapsed time.
    EXPECT_EQ(efficiency_rating(102400, INT32_MAX - 20000, int32_t(uint32_t(INT32_MAX) + 25000), 2400), 96);
}

TEST(TransferLog, LinesAppendInOrderToAnExistingLog) {
    const std::string path = make_temp_dir() + "/pcord.log";
    std::ofstream(path, std::ios::binary) << "earlier line\n";
    EXPECT_EQ(append_log_line(path.c_str(), "a.txt", 2400, 102400, 96), 0);
    EXPECT_EQ(append_log_line(path.c_str(), "a-very-long-.tar", 19200, 0, 0), 0);
    EXPECT_EQ(read_text(path),
              "earlier line\n"
              "a.txt           2400  pbs   102400 bytes 96 %\n"
              "a-very-long-.tar  19200 pbs        0 bytes 0  %\n");
}

// A name's control bytes never reach the log (a terminal showing it would
// act on them); a renamed file says what it came as.
TEST(TransferLog, ControlBytesAreLoggedAsUnderscoresAndARenameIsNoted) {
    const std::string path = make_temp_dir() + "/pcord.log";
    EXPECT_EQ(append_log_line(path.c_str(), "a\x1b[2J\x07\x7f", 2400, 5, 100), 0);
    EXPECT_EQ(append_log_line(path.c_str(), "_pcord.log", 2400, 5, 100, "pcord.log"), 0);
    EXPECT_EQ(read_text(path),
              "a_[2J__         2400  pbs        5 bytes 100%\n"
              "_pcord.log      2400  pbs        5 bytes 100% (renamed from pcord.log)\n");
}

TEST(TransferLog, LogTransferWritesOneLinePerFileOnEitherSide) {
    const std::string path = make_temp_dir() + "/pcord.log";
    const char* saved_path = log_path;
    const int16_t saved_speed = line_speed;
    log_path = path.c_str();
    line_speed = 2400;
    log_transfer(LogSide::sender, "first.bin", 51200, 500, 500 + 22050);
    log_transfer(LogSide::receiver, "second.bin", 0, 7, 10);
    log_path = saved_path;
    line_speed = saved_speed;
    EXPECT_EQ(read_text(path),
              "first.bin       2400  pbs    51200 bytes 100%\n"
              "second.bin      2400  pbs        0 bytes 5  %\n");
}

TEST(TransferLog, AnUnwritableLogIsSkipped) {
    const std::string dir = make_temp_dir();
    EXPECT_NE(append_log_line(dir.c_str(), "x", 2400, 1, 1), 0);  // a directory
    EXPECT_NE(append_log_line((dir + "/no/such/dir/pcord.log").c_str(), "x", 2400, 1, 1), 0);
    const char* saved_path = log_path;
    log_path = dir.c_str();
    log_transfer(LogSide::receiver, "x", 1, 0, 100);  // returns, nothing written
    log_path = saved_path;
}

// Plain progress goes into the log file itself here: the rating's progress
// line is written when the status line shows the rating, so the order of
// the two lines in the file is the order of showing and logging.
TEST(TransferLog, SenderShowsThenLogsReceiverLogsThenShows) {
    screen_init_columns(80);
    const char* saved_path = log_path;
    const int16_t saved_speed = line_speed;
    const Console saved_console = console;
    line_speed = 2400;
    for (LogSide side : {LogSide::sender, LogSide::receiver}) {
        const bool sender = side == LogSide::sender;
        show_status("");
        progress_reset();
        const std::string path = make_temp_dir() + "/pcord.log";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        console.progress_fd = fd;
        console.progress_terminal = false;
        log_path = path.c_str();
        log_transfer(side, "f.bin", 51200, 0, 22050);
        console.progress_fd = -1;
        close(fd);
        const std::string shown = "  Efficiency Rating, 100%\n";
        const std::string logged = "f.bin           2400  pbs    51200 bytes 100%\n";
        EXPECT_EQ(read_text(path), sender ? shown + logged : logged + shown) << (sender ? "sender" : "receiver");
        EXPECT_EQ(status_line(), padded("Efficiency Rating, 100%"));
    }
    console = saved_console;
    log_path = saved_path;
    line_speed = saved_speed;
}

// What may stand under the log's name, planted before the run to turn the
// log against the program: nothing is followed, nothing waits, nothing
// outside is written, and the entry stays as it was.
struct Planted {
    const char* what;
    std::function<void(const std::string& log, const std::string& outside)> make;
};

void PrintTo(const Planted& p, std::ostream* out) { *out << p.what; }

class PlantedLog : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedLog, IsNotWrittenThroughAndSaysSoOnce) {
    const std::string dir = make_temp_dir();
    const std::string log = dir + "/pcord.log";
    const std::string outside = make_temp_dir() + "/other";
    std::ofstream(outside, std::ios::binary) << "must stay\n";
    GetParam().make(log, outside);
    struct stat before {};
    ASSERT_EQ(lstat(log.c_str(), &before), 0);

    int warnings[2];
    ASSERT_EQ(pipe(warnings), 0);
    const Console saved_console = console;
    console.notice_fd = warnings[1];
    console.progress_fd = -1;
    console.notice_held = false;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(append_log_line(log.c_str(), "a.txt", 2400, 100, 99), FILE_NOT_PLAIN);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // a FIFO does not hold it
    console = saved_console;
    close(warnings[1]);
    char text[200] = {};
    const ssize_t got = read(warnings[0], text, sizeof text - 1);
    close(warnings[0]);
    EXPECT_EQ(std::string(text, size_t(got > 0 ? got : 0)),
              "pcord: " + log + " is not a plain file; log line not written\n");

    struct stat after {};
    ASSERT_EQ(lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(after.st_mode) || S_ISLNK(after.st_mode)) {
        EXPECT_EQ(after.st_size, before.st_size);
    }
    EXPECT_EQ(read_text(outside), "must stay\n");
    EXPECT_FALSE(std::filesystem::exists(outside + ".new"));  // a dangling link's target is not made
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlantedLog,
    ::testing::Values(
        Planted{"symbolic_link",
                [](const std::string& log, const std::string& outside) {
                    ASSERT_EQ(symlink(outside.c_str(), log.c_str()), 0);
                }},
        Planted{"dangling_link",
                [](const std::string& log, const std::string& outside) {
                    ASSERT_EQ(symlink((outside + ".new").c_str(), log.c_str()), 0);
                }},
        Planted{"hard_link", [](const std::string& log,
                                const std::string& outside) { ASSERT_EQ(link(outside.c_str(), log.c_str()), 0); }},
        // Opened for writing, a FIFO without a reader holds the open for good.
        Planted{"fifo", [](const std::string& log, const std::string&) { ASSERT_EQ(mkfifo(log.c_str(), 0644), 0); }},
        Planted{"directory",
                [](const std::string& log, const std::string&) { ASSERT_EQ(mkdir(log.c_str(), 0755), 0); }},
        Planted{"socket",
                [](const std::string& log, const std::string&) {
                    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::strncpy(address.sun_path, log.c_str(), sizeof address.sun_path - 1);
                    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                    close(fd);
                }}),
    [](const auto& info) { return std::string(info.param.what); });

// A FIFO with a reader waiting would take the open at once: still refused,
// and the reader sees nothing but the end.
TEST(TransferLog, AFifoWithAReaderGetsNothing) {
    const std::string log = make_temp_dir() + "/pcord.log";
    ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    const int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(append_log_line(log.c_str(), "a.txt", 2400, 100, 99), FILE_NOT_PLAIN);
    char byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0);
    close(reader);
}

// An ordinary log: created with the usual mode when missing, then appended
// to, its earlier lines kept; no warning.
TEST(TransferLog, APlainLogIsCreatedThenAppendedTo) {
    const std::string log = make_temp_dir() + "/pcord.log";
    int warnings[2];
    ASSERT_EQ(pipe2(warnings, O_NONBLOCK), 0);
    const Console saved_console = console;
    console.notice_fd = warnings[1];
    const mode_t mask = umask(022);
    EXPECT_EQ(append_log_line(log.c_str(), "a.txt", 2400, 100, 99), 0);
    umask(mask);
    EXPECT_EQ(append_log_line(log.c_str(), "b.txt", 2400, 200, 98), 0);
    console = saved_console;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_text(log),
              "a.txt           2400  pbs      100 bytes 99 %\n"
              "b.txt           2400  pbs      200 bytes 98 %\n");
    char byte = 0;
    EXPECT_LT(read(warnings[0], &byte, 1), 0);  // nothing said
    close(warnings[0]);
    close(warnings[1]);
}
