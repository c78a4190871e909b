// The status window's image and its fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "screen/grid_view.h"
#include "screen/render.h"
#include "screen/screen.h"
#include "screen/status_image_rows.h"
#include "screen/status_window.h"
#include "screen/window.h"
#include "session/settings.h"

namespace {

// Each test starts from a freshly initialised 80-column grid with the status window just opened on
// it, so a field reads as the image left it until the test calls a show function. Tests that need
// a clean window midway repeat the same two calls, grid first and window second.
class StatusWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen_init_columns(80);
        line_speed = 2400;
        open_status_window();
    }
    // line_speed is a global shared with the other tests in the program, so the 2400 from SetUp
    // must not outlive the test.
    void TearDown() override { line_speed = 0; }
};

// Turns each cell's code page 437 byte into UTF-8, so frame glyphs can be compared with the
// expected text; cells_text returns the raw bytes instead.
std::string row_utf8(int row, int column, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += cp437_utf8(cell_at(row, column + i).character);
    return text;
}

TEST_F(StatusWindowTest, ImageCellForCellAtRow0Column2) {
    // The image's bounds are inclusive: 0 to 10 is 11 rows and 0 to 69 is 70 columns, matching the
    // height and width checked on top_window below. The window opens at grid column 2, so image
    // column c is read at grid column c + 2.
    EXPECT_EQ(status_window_image.top, 0);
    EXPECT_EQ(status_window_image.left, 0);
    EXPECT_EQ(status_window_image.bottom, 10);
    EXPECT_EQ(status_window_image.right, 69);
    const auto& rows = expected_status_image();
    for (int row = 0; row < 11; ++row) {
        EXPECT_EQ(row_utf8(row, 2, 70), rows[row].text) << "row " << row;
        int column = 0;
        for (const AttributeRun& run : rows[row].runs) {
            // Runs have inclusive ends and must follow each other without gap or overlap. The
            // inner loop leaves column at run.last + 1, which is where the next run has to begin.
            ASSERT_EQ(run.first, column) << "runs cover the row";
            for (; column <= run.last; ++column) {
                EXPECT_EQ(cell_at(row, column + 2).attribute, run.attribute) << row << "," << column;
            }
        }
        // The last run must end at image column 69, or the cells after it would have gone
        // unchecked.
        EXPECT_EQ(column, 70);
        // Columns 0-1 and 72-79 are not the window's.
        EXPECT_EQ(cell_at(row, 1).character, ' ');
        EXPECT_EQ(cell_at(row, 72).character, ' ');
    }
    // An ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(top_window, nullptr);
    EXPECT_EQ(top_window->top, 0);
    EXPECT_EQ(top_window->left, 2);
    EXPECT_EQ(top_window->height, 11);
    EXPECT_EQ(top_window->width, 70);
    EXPECT_EQ(top_window->foreground, 7);
    EXPECT_EQ(top_window->background, 0);
}

// The name field is 14 cells, columns 18 to 31. Padding to that width is what wipes the tail of
// TWELVECHARS1 when SHORT follows.
TEST_F(StatusWindowTest, FileNamePadsAndClearsALongerName) {
    show_file_name("TWELVECHARS1");
    EXPECT_EQ(cells_text(2, 18, 14), "TWELVECHARS1  ");
    show_file_name("SHORT");
    EXPECT_EQ(cells_text(2, 18, 14), "SHORT         ");
    EXPECT_TRUE(cells_attribute(2, 18, 31, 0x0E));
    EXPECT_EQ(cell_at(2, 32).attribute, 0x0F);    // beyond the field: the image's
    show_file_name("A_NAME_LONGER_THAN_14.TXT");  // written whole
    EXPECT_EQ(cells_text(2, 18, 25), "A_NAME_LONGER_THAN_14.TXT");
}

// A renamed file's other name follows on the row, up to the frame: a path
// too long for it keeps its end. The next name clears all of it.
TEST_F(StatusWindowTest, FileNameShowsARenameUpToTheFrame) {
    show_file_name("X~1.TXT", "X.TXT");
    // The text itself is 28 characters; the 29th cell shows that a blank follows it.
    EXPECT_EQ(cells_text(2, 18, 29), "X~1.TXT (renamed from X.TXT) ");
    show_file_name("backup-2024~1.gz", "archive/2024/february/backup-2024-02-29.tar.gz");
    // The row has 53 cells for this, columns 18 to 70, with the frame at 71. The new name takes
    // 16, the words around the old one 16, which leaves 21: three dots and the last 18 characters
    // of the path.
    EXPECT_EQ(cells_text(2, 18, 53), "backup-2024~1.gz (renamed from ...-2024-02-29.tar.gz)");
    EXPECT_EQ(cell_at(2, 71).character, 0xBA);  // the frame stays
    show_file_name("SHORT");
    EXPECT_EQ(cells_text(2, 18, 53), "SHORT" + std::string(48, ' '));
}

TEST_F(StatusWindowTest, StatusPadsTo30Cells) {
    show_status("0123456789");
    EXPECT_EQ(cells_text(9, 25, 30), "0123456789" + std::string(20, ' '));
    EXPECT_TRUE(cells_attribute(9, 25, 54, 0x0E));
    EXPECT_EQ(cell_at(9, 55).attribute, 0x0F);
    EXPECT_EQ(screen.cursor_row, 9);
    // The cursor ends just past the padded field (25 + 30), not after the ten characters of the
    // text.
    EXPECT_EQ(screen.cursor_column, 55);
    show_status("Efficiency Rating, 97%");
    show_status("");
    EXPECT_EQ(cells_text(9, 25, 30), std::string(30, ' '));
}

// Every status text, shown after the longest ones (a skipped file's notice,
// cut at the frame, and a status text beyond 30 cells), leaves no trace of
// them: the field reads the text and blanks up to the frame.
TEST_F(StatusWindowTest, EveryStatusTextClearsALongerOneBeforeIt) {
    const char* const texts[] = {"",
                                 "Possible Rcv Error",
                                 "Error Recovery Enabled",
                                 "Efficiency Rating, 417%",
                                 "Efficiency Rating, 5%",
                                 "Sender flubbed it!",
                                 "Sender is Kovalin v1.32\xE1",
                                 "Error byte 16384",
                                 "Sync 2",
                                 "2 many errors",
                                 "OP Abort",
                                 "Waiting for receiver",
                                 "Waiting for sender",
                                 "Line stalled",
                                 "Receiver aborted",
                                 "Receiver not answering",
                                 "Batch end not acknowledged",
                                 "No answer from sender",
                                 "Wrong file length",
                                 "Can't create file",
                                 "Disk write error",
                                 "Sender went on to another file",
                                 "Ended by SIGINT"};
    const std::string notice = "a-rather-long-name.txt: No such file or directory, skipped";
    // 43 characters: wider than the 30-cell field but short of the 46 cells up to the frame, so it
    // is shown whole with three blanks after it.
    const std::string wide_status = "Waiting for block 65535; asks again in 20 s";
    for (const char* text : texts) {
        for (int longer = 0; longer < 2; ++longer) {
            // The window is reopened for each pair, so the only longer text on the row is the one
            // under test and not a leftover from an earlier round.
            screen_init_columns(80);
            open_status_window();
            if (longer == 0)
                show_notice(notice.c_str());
            else
                show_status(wide_status.c_str());
            // Confirms that the long text really reached beyond 30 cells; otherwise the clearing
            // check below would prove nothing.
            EXPECT_EQ(cells_text(9, 25, 46), (longer == 0 ? notice.substr(0, 46) : wide_status + "   "));
            show_status(text);
            // strlen counts the code page 437 byte \xE1 as one, which matches its single cell. A
            // text added to the list must not exceed 46 characters, or the blank count goes below
            // zero.
            const std::string expected = text + std::string(46 - std::strlen(text), ' ');
            EXPECT_EQ(cells_text(9, 25, 46), expected) << "\"" << text << "\" after " << (longer ? "status" : "notice");
            EXPECT_EQ(cell_at(9, 71).character, 0xBA);  // the frame stays
            EXPECT_TRUE(cells_attribute(9, 25, 54, 0x0E));
        }
    }
    // A text too long for the row stops at the frame, and a new window
    // starts at 30 cells again.
    show_status("0123456789012345678901234567890123456789012345678901234567890");
    // Of the 61 digits the first 46 fit, columns 25 to 70, so the last one visible is a 5.
    EXPECT_EQ(cells_text(9, 25, 46), "0123456789012345678901234567890123456789012345");
    EXPECT_EQ(cell_at(9, 71).character, 0xBA);
    screen_init_columns(80);
    open_status_window();
    show_status("OP Abort");
    EXPECT_EQ(cells_text(9, 25, 46), "OP Abort" + std::string(38, ' '));
}

TEST_F(StatusWindowTest, FileSizeSenderAndReceiverColumns) {
    show_file_size(1234567, false);
    EXPECT_EQ(cells_text(5, 20, 7), "1234567");
    EXPECT_TRUE(cells_attribute(5, 20, 26, 0x0F));
    show_file_size(42, false);
    EXPECT_EQ(cells_text(5, 20, 7), "42     ");

    // The sender's calls above have already written column 20, so only a new window can show that
    // the receiver's field starts at 21 and leaves that cell alone.
    screen_init_columns(80);
    open_status_window();
    show_file_size(42, true);
    EXPECT_EQ(cell_at(5, 20).character, ' ');
    EXPECT_EQ(cell_at(5, 20).attribute, 0x07);  // untouched image cell
    EXPECT_EQ(cells_text(5, 21, 7), "42     ");
}

TEST_F(StatusWindowTest, BlockCheckAndBytesCount) {
    show_block_check("CRC");
    EXPECT_EQ(cells_text(5, 53, 3), "CRC");
    show_block_check("ARQ");
    EXPECT_EQ(cells_text(5, 53, 3), "ARQ");
    EXPECT_TRUE(cells_attribute(5, 53, 55, 0x0F));
    show_bytes_count(16385);
    show_bytes_count(513);
    // Five digits came before, so the blanks after 513 show that the count is padded to its seven
    // cells.
    EXPECT_EQ(cells_text(7, 20, 7), "513    ");
    EXPECT_TRUE(cells_attribute(7, 20, 26, 0x0F));
}

TEST_F(StatusWindowTest, TransferTime) {
    // The expected times count ten bits on the line per byte: 123456 bytes at 2400 take 514 whole
    // seconds, 8 Min 34 Sec. In the last case bytes times ten is 20000000000, more than 32 bits
    // hold, and the result must still be 5000 seconds.
    struct Case {
        int32_t speed;
        int32_t bytes;
        const char* text;
    };
    // The largest 16-bit estimate, one beyond it (still right), a long one,
    // and port rates above the line speeds.
    const Case cases[] = {
        {2400, 123456, " 8 Min 34 Sec"},     {2400, 0, " 0 Min 00 Sec"},
        {19200, 1920 * 61, " 1 Min 01 Sec"}, {300, 30 * 32767, "546 Min 07 Sec"},
        {300, 30 * 32768, "546 Min 08 Sec"}, {300, 10000000, "5555 Min 33 Sec"},
        {460800, 1200000, " 0 Min 26 Sec"},  {4000000, 2000000000, "83 Min 20 Sec"},
    };
    for (const Case& c : cases) {
        // A fresh window for each case keeps a longer estimate from affecting the next; clearing
        // has its own test below.
        screen_init_columns(80);
        open_status_window();
        show_transfer_time(c.bytes, c.speed);
        const std::string expected = c.text;
        EXPECT_EQ(cells_text(7, 53, int(expected.size())), expected) << c.bytes << " at " << c.speed;
        EXPECT_TRUE(cells_attribute(7, 53, 53 + int(expected.size()) - 1, 0x0F));
    }
}

TEST_F(StatusWindowTest, ALongEstimateIsClearedByTheNextOne) {
    show_transfer_time(10000000, 300);
    show_transfer_time(123456, 2400);
    // The first estimate, 5555 Min 33 Sec, is 15 cells wide and this one 13, so the two blanks at
    // the end are where the old text has to be wiped.
    EXPECT_EQ(cells_text(7, 53, 15), " 8 Min 34 Sec  ");
    EXPECT_EQ(cell_at(7, 71).character, 0xBA);  // the frame stays
}

}  // namespace
