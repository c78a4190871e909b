// Warning lines on standard error: at once, among the progress lines when
// they share it, or held until the window is left when standard error is
// the window's terminal.
#include "screen/notice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "screen/progress.h"
#include "system/console.h"

namespace {

class NoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = console;
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        console.notice_fd = fds[1];
        console.notice_held = false;
        console.progress_fd = -1;
        progress_reset();
    }
    void TearDown() override {
        notice_finish();
        console = saved;
        progress_reset();
        close(fds[0]);
        close(fds[1]);
    }
    std::string written() {
        std::string out;
        char buffer[512];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
        return out;
    }
    Console saved;
    int fds[2] = {-1, -1};
};

TEST_F(NoticeTest, WrittenAtOnceAsALine) {
    show_notice("pcord: pcord.log is not a plain file; log line not written");
    EXPECT_EQ(written(), "pcord: pcord.log is not a plain file; log line not written\n");
}

TEST_F(NoticeTest, HeldUntilTheWindowIsLeftWhenItSharesItsTerminal) {
    console.notice_held = true;
    show_notice("first");
    show_notice("second");
    EXPECT_EQ(written(), "");
    notice_finish();
    EXPECT_EQ(written(), "first\nsecond\n");
    notice_finish();  // said once only
    EXPECT_EQ(written(), "");
}

TEST_F(NoticeTest, NothingWithoutAPlaceForIt) {
    console.notice_fd = -1;
    show_notice("unseen");
    notice_finish();
    EXPECT_EQ(written(), "");
}

}  // namespace
