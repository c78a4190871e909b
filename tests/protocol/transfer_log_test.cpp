// Efficiency rating and the transfer log on real files.
#include "protocol/transfer_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "screen/screen.h"
#include "screen/status_window.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"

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
        int64_t rating;
    };
    const Case cases[] = {
        {102400, 45000, 2400, 96},
        {51200, 22050, 2400, 100},
        {16384, 910, 19200, 94},
        {0, 3, 2400, 5},
        {0, 100000, 2400, 5},  // a 0-byte file rates 5 at 2400 whatever its time
        {0, 3, 300, 40},
        {0, 3, 19200, 0},
        {100, 5, 2400, 421},      // under a tenth counts as one tenth
        {10240, 500, 2400, 855},  // more than 100 is possible
        // Where the 16-bit steps would wrap, the true ratio (the 16-bit
        // form gave -132, -82, -113, 12 and 6).
        {4000, 100, 19200, 208},           // only x10 passes 32767
        {2000000, 5, 19200, 1041667},      // bytes per tenth passes 32767
        {67108864, 60, 19200, 5825422},    // 64 MiB in 0.6 s over a fast line
        {33000, 100, 19200, 1719},         // (q + 1) x 10 + 2 passes 32767
        {INT32_MAX, 1, 300, 71582788273},  // the largest file in no time: wider than 32 bits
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
// A rating of a fast line is written whole, the line moving right.
TEST(TransferLog, WideRatingsAreWrittenWhole) {
    const std::string path = make_temp_dir() + "/pcord.log";
    EXPECT_EQ(append_log_line(path.c_str(), "big.bin", 19200, 67108864, 5825422), 0);
    EXPECT_EQ(append_log_line(path.c_str(), "x", 300, INT32_MAX, 71582788273), 0);
    EXPECT_EQ(read_text(path),
              "big.bin         19200 pbs  67108864 bytes 5825422%\n"
              "x               300   pbs  2147483647 bytes 71582788273%\n");
}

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

// The log is a FIFO here, so that writing the line waits for the reader: what
// the status line shows while the line is held up tells the order.
TEST(TransferLog, SenderShowsThenLogsReceiverLogsThenShows) {
    screen_init_columns(80);
    const char* saved_path = log_path;
    const int16_t saved_speed = line_speed;
    line_speed = 2400;
    for (LogSide side : {LogSide::sender, LogSide::receiver}) {
        const bool sender = side == LogSide::sender;
        show_status("");
        const std::string fifo = make_temp_dir() + "/pcord.log";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        log_path = fifo.c_str();
        std::string shown_before_log;
        std::string line;
        std::thread reader([&] {
            // The writer is held in its open until this side opens the FIFO.
            for (int i = 0; i < 300; ++i) {
                shown_before_log = status_line();
                if (sender ? shown_before_log != padded("") : i == 20) break;
                usleep(10000);
            }
            const int fd = open(fifo.c_str(), O_RDONLY);
            char buffer[200];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) line.append(buffer, size_t(n));
            close(fd);
        });
        log_transfer(side, "f.bin", 51200, 0, 22050);
        reader.join();
        EXPECT_EQ(shown_before_log, padded(sender ? "Efficiency Rating, 100%" : ""))
            << (sender ? "sender" : "receiver");
        EXPECT_EQ(status_line(), padded("Efficiency Rating, 100%"));
        EXPECT_EQ(line, "f.bin           2400  pbs    51200 bytes 100%\n");
    }
    log_path = saved_path;
    line_speed = saved_speed;
}
