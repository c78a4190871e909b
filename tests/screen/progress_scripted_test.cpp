// Plain progress, fed through the status window's fields as the protocol
// feeds them, on the settable clock: the exact lines, when they come, and
// nothing of the window's escape sequences.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "screen/notice.h"
#include "screen/progress.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/scripted/scripted_line.h"
#include "system/console.h"

namespace {

class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        scripted_reset(1000);
        screen_init_columns(80);
        progress_reset();
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        console.progress_fd = fds[1];
        console.progress_terminal = false;
        line_speed = 2400;
    }
    void TearDown() override {
        console = Console{};
        progress_reset();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string output() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
        return text;
    }
    // A file starting as the sender shows it.
    void start_sending(const char* name, int32_t size) {
        show_block_check(mode_name());
        show_file_name(name);
        show_file_size(size, false);
        show_transfer_time(size, line_speed);
    }
    int fds[2] = {-1, -1};
};

TEST_F(Progress, AFileFromStartToRating) {
    start_sending("REPORT.TXT", 10000);
    show_status("");
    for (int32_t count = 1; count <= 10000; count += 50) {
        show_bytes_count(count);
        fake_clock_advance(2);  // 2500 bytes a second
    }
    show_bytes_count(10000);
    fake_clock_advance(30);
    show_status("Efficiency Rating, 104%");
    EXPECT_EQ(output(),
              "Sending REPORT.TXT, 10000 bytes, CRC\n"
              // at most a line a second, each at least 10 points on
              "  2501 of 10000 bytes, 25%\n"
              "  5001 of 10000 bytes, 50%\n"
              "  7501 of 10000 bytes, 75%\n"
              "  10000 of 10000 bytes, 100%\n"
              "REPORT.TXT: 10000 bytes in 4.3 s, Efficiency Rating, 104%\n");
}

// The sender waits for its receiver after the announcement: the result's
// time runs from the first frame.
TEST_F(Progress, TheTimeRunsFromTheFirstFrame) {
    start_sending("F", 100);
    fake_clock_advance(500);  // waiting for "C"
    show_status("");          // the header frame
    fake_clock_advance(120);
    show_status("");  // a data frame
    fake_clock_advance(30);
    show_status("Efficiency Rating, 9%");
    EXPECT_EQ(output(), "Sending F, 100 bytes, CRC\nF: 100 bytes in 1.5 s, Efficiency Rating, 9%\n");
}

TEST_F(Progress, LongTransfersGetALineAMinuteAndEveryTenPercent) {
    line_speed = 300;
    start_sending("SLOW.DAT", 100000);
    // 30 characters a second: 1 % every 33 s.
    for (int32_t count = 1; count <= 12000; count += 30) {
        show_bytes_count(count);
        fake_clock_advance(100);
    }
    EXPECT_EQ(output(),
              "Sending SLOW.DAT, 100000 bytes, CRC\n"
              "  1801 of 100000 bytes, 1%\n"
              "  3601 of 100000 bytes, 3%\n"
              "  5401 of 100000 bytes, 5%\n"
              "  7201 of 100000 bytes, 7%\n"
              "  9001 of 100000 bytes, 9%\n"
              "  10801 of 100000 bytes, 10%\n");
}

TEST_F(Progress, StatusTextsAsTheyChangeAndAFileThatBrokeOff) {
    line_speed = 19200;
    show_block_check(mode_name());
    show_status("Sender is Tester");
    show_file_name("A.BIN");
    show_file_size(70000, true);
    show_status("");
    show_status("Error byte 16384");
    show_status("Sync 2");
    show_status("Sync 2");  // a repeat is not a change
    show_status("Sync 3");
    show_status("2 many errors");
    progress_finish();
    EXPECT_EQ(output(),
              "  Sender is Tester\n"
              "Receiving A.BIN, 70000 bytes, ARQ\n"
              "  Error byte 16384\n"
              "  Sync 2\n"
              "  Sync 3\n"
              "  2 many errors\n"
              "A.BIN: not completed\n");
}

TEST_F(Progress, ANewFileReportsTheOneBeforeThatDidNotComplete) {
    start_sending("ONE", 10);
    start_sending("TWO", 20);
    show_status("Efficiency Rating, 5%");
    progress_finish();
    EXPECT_EQ(output(),
              "Sending ONE, 10 bytes, CRC\n"
              "ONE: not completed\n"
              "Sending TWO, 20 bytes, CRC\n"
              "TWO: 20 bytes in 0.0 s, Efficiency Rating, 5%\n");
}

// On a terminal the count is rewritten in place every second, and the next
// line first blanks it out; never an escape sequence.
TEST_F(Progress, ATerminalGetsTheCountInPlace) {
    console.progress_terminal = true;
    start_sending("F", 4000);
    for (int32_t count = 1; count <= 4000; count += 240) {
        show_bytes_count(count);
        fake_clock_advance(50);
    }
    show_status("Possible Rcv Error");
    const std::string blank = "\r" + std::string(40, ' ') + "\r";
    EXPECT_EQ(output(),
              "Sending F, 4000 bytes, CRC\n"
              "\r  481 of 4000 bytes, 12%"
              "\r  961 of 4000 bytes, 24%"
              "\r  1441 of 4000 bytes, 36%"
              "\r  1921 of 4000 bytes, 48%"
              "\r  2401 of 4000 bytes, 60%"
              "\r  2881 of 4000 bytes, 72%"
              "\r  3361 of 4000 bytes, 84%"
              "\r  3841 of 4000 bytes, 96%" +
                  blank + "  Possible Rcv Error\n");
    progress_finish();
    EXPECT_EQ(output(), "F: not completed\n");
}

TEST_F(Progress, TheByteInFlightNeverShowsMoreThanTheFile) {
    console.progress_terminal = true;
    start_sending("F", 100);
    fake_clock_advance(200);
    show_bytes_count(101);
    EXPECT_EQ(output(), "Sending F, 100 bytes, CRC\n\r  100 of 100 bytes, 100%");
    progress_finish();
}

// The sender's identification is code page 437, as the window draws it.
TEST_F(Progress, StatusTextsShowTheWindowsGlyphs) {
    console.utf8 = true;
    show_status("Sender is v1.32\xE1");
    console.utf8 = false;
    show_status("Sender is v1.32\xE1\x01");
    EXPECT_EQ(output(), "  Sender is v1.32\xC3\x9F\n  Sender is v1.32??\n");
}

TEST_F(Progress, NothingWithoutAReader) {
    console.progress_fd = -1;
    start_sending("F", 100);
    show_status("Sync 2");
    progress_finish();
    EXPECT_EQ(output(), "");
}

// A renamed file's first line names both of its names.
TEST_F(Progress, ARenamedFileSaysWhatItCameAs) {
    show_block_check("CRC");
    show_file_name("X~1.TXT", "X.TXT");
    show_file_size(700, true);
    EXPECT_EQ(output(), "Receiving X~1.TXT (renamed from X.TXT), 700 bytes, CRC\n");
}

// A warning among the progress lines on a terminal: the count left open on
// its line is blanked first, so the two never share a line.
TEST_F(Progress, AWarningEndsACountLeftOpenOnATerminal) {
    console.progress_terminal = true;
    console.notice_fd = fds[1];
    start_sending("A.BIN", 10000);
    show_status("");
    fake_clock_advance(150);
    show_bytes_count(2000);
    show_notice("pcord: pcord.log is not a plain file; log line not written");
    EXPECT_EQ(output(),
              "Sending A.BIN, 10000 bytes, CRC\n"
              "\r  2000 of 10000 bytes, 20%"
              "\r" +
                  std::string(40, ' ') +
                  "\r"
                  "pcord: pcord.log is not a plain file; log line not written\n");
}

}  // namespace
