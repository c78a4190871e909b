// Efficiency rating and the transfer log on real files.
#include "session/transfer_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "session/settings.h"
#include "support/common/pty_pair.h"

namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, which then fails the comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(EfficiencyRating, WorkedValuesAndTruncations) {
    struct Case { int32_t length; int32_t hundredths; int16_t speed; int16_t rating; };
    // For an empty file the speed decides the rating: 40 at 300, 5 at 2400 and 0 at 19200.
    const Case cases[] = {
        {102400, 45000, 2400, 96},
        {51200, 22050, 2400, 100},
        {16384, 910, 19200, 94},
        {0, 3, 2400, 5},
        {0, 100000, 2400, 5},      // a 0-byte file rates 5 at 2400 whatever its time
        {0, 3, 300, 40},
        {0, 3, 19200, 0},
        {100, 5, 2400, 421},       // under a tenth counts as one tenth
        {10240, 500, 2400, 855},   // more than 100 is possible
        {2000000, 5, 19200, -82},  // the 16-bit truncations wrap
    };
    // The start reading of 1000 is arbitrary; the rating depends on the difference between the two
    // readings.
    for (const Case& c : cases) {
        EXPECT_EQ(efficiency_rating(c.length, 1000, 1000 + c.hundredths, c.speed), c.rating)
            << c.length << " bytes in " << c.hundredths;
    }
    // Readings across the signed wrap still give the right elapsed time.
    EXPECT_EQ(efficiency_rating(102400, INT32_MAX - 20000, int32_t(uint32_t(INT32_MAX) + 25000), 2400), 96);
}

TEST(TransferLog, LinesAppendInOrderToAnExistingLog) {
    const std::string path = make_temp_dir() + "/pcord.log";
    // The temporary stream is closed at the end of this statement, so the earlier line is on disk
    // before anything is appended.
    std::ofstream(path, std::ios::binary) << "earlier line\n";
    EXPECT_EQ(append_log_line(path.c_str(), "a.txt", 2400, 102400, 96), 0);
    // A name of 16 characters is kept whole and pushes the speed to the right.
    EXPECT_EQ(append_log_line(path.c_str(), "a-very-long-.tar", 19200, 0, 0), 0);
    EXPECT_EQ(read_file(path),
              "earlier line\n"
              "a.txt           2400  pbs   102400 bytes 96 %\n"
              "a-very-long-.tar  19200 pbs        0 bytes 0  %\n");
}

TEST(TransferLog, LogTransferWritesOneLinePerFileOnEitherSide) {
    const std::string path = make_temp_dir() + "/pcord.log";
    // log_transfer takes neither path nor speed as an argument, so the test sets the globals. They
    // are put back before `path` goes, or log_path would point at freed memory.
    const char* saved_path = log_path;
    const int16_t saved_speed = line_speed;
    log_path = path.c_str();
    line_speed = 2400;
    // 51200 bytes in 22050 hundredths at 2400 is the table's row that rates 100; the empty file
    // below rates 5.
    log_transfer(LogSide::sender, "first.bin", 51200, 500, 500 + 22050);
    log_transfer(LogSide::receiver, "second.bin", 0, 7, 10);
    log_path = saved_path;
    line_speed = saved_speed;
    EXPECT_EQ(read_file(path),
              "first.bin       2400  pbs    51200 bytes 100%\n"
              "second.bin      2400  pbs        0 bytes 5  %\n");
}

TEST(TransferLog, AnUnwritableLogIsSkipped) {
    const std::string dir = make_temp_dir();
    EXPECT_NE(append_log_line(dir.c_str(), "x", 2400, 1, 1), 0);  // a directory
    // Missing parent directories are not created; the append fails instead.
    EXPECT_NE(append_log_line((dir + "/no/such/dir/pcord.log").c_str(), "x", 2400, 1, 1), 0);
    const char* saved_path = log_path;
    log_path = dir.c_str();
    log_transfer(LogSide::receiver, "x", 1, 0, 100);  // returns, nothing written
    log_path = saved_path;
}
