// The grid operations: cursor rules, write_text, attributes, print_at.
#include <gtest/gtest.h>

#include <string>

#include "screen/grid_view.h"
#include "screen/screen.h"
#include "system/console.h"

namespace {

// All tests work on the one global screen; a new 80-column grid of blanks with attribute 0x07
// before each keeps them apart.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override { screen_init_columns(80); }
};

TEST_F(ScreenTest, WriteTextWrapsAtTheRowEnd) {
    move_cursor(5, 75);
    // Twelve characters from column 75: five fit in the row and seven go on at the start of row 6.
    write_text("ABCDEFGHIJKL", 15, 0);
    EXPECT_EQ(cells_text(5, 75, 5), "ABCDE");
    EXPECT_EQ(cells_text(6, 0, 7), "FGHIJKL");
    EXPECT_EQ(cell_at(6, 7).character, ' ');
    EXPECT_EQ(screen.cursor_row, 6);
    EXPECT_EQ(screen.cursor_column, 7);
}

TEST_F(ScreenTest, WriteTextEndingAtTheRowEndLeavesTheColumnAtTheWidth) {
    move_cursor(3, 70);
    // Filling the last cell does not wrap yet. The cursor waits at column 80, and only the next
    // character moves it on to row 4.
    write_text("0123456789", 7, 0);
    EXPECT_EQ(screen.cursor_row, 3);
    EXPECT_EQ(screen.cursor_column, 80);
    write_text("x", 7, 0);  // column 80 is the next row's first cell
    EXPECT_EQ(cell_at(4, 0).character, 'x');
    EXPECT_EQ(screen.cursor_row, 4);
    EXPECT_EQ(screen.cursor_column, 1);
}

TEST_F(ScreenTest, WriteTextPastTheLastCellIsClippedAndTheCursorGoesTo24_0) {
    Cell before[SCREEN_ROWS * 80];
    std::copy(screen_cells(), screen_cells() + SCREEN_ROWS * 80, before);
    move_cursor(24, 76);
    // Four of the nine characters fit; the other five are dropped.
    write_text("WXYZ12345", 14, 0);
    EXPECT_EQ(cells_text(24, 76, 4), "WXYZ");
    EXPECT_EQ(screen.cursor_row, 24);
    EXPECT_EQ(screen.cursor_column, 0);
    // Nothing else changed: no wrap to the top, no scrolling.
    for (int i = 0; i < 24 * 80 + 76; ++i) {
        // The loop ends before index 24 * 80 + 76, the first cell written above, so it covers just
        // the cells that must not change.
        ASSERT_EQ(screen_cells()[i].character, before[i].character) << i;
    }
}

TEST_F(ScreenTest, EmptyTextWritesNothingAndKeepsTheCursor) {
    move_cursor(7, 11);
    write_text("", 14, 0);
    EXPECT_EQ(screen.cursor_row, 7);
    EXPECT_EQ(screen.cursor_column, 11);
    // Still the attribute of a new grid: an empty text does not colour the cell under the cursor.
    EXPECT_EQ(cell_at(7, 11).attribute, 0x07);
}

TEST_F(ScreenTest, FortyColumnsWrapAtForty) {
    screen_init_columns(40);
    // The stride follows the width, so the rows of a 40-column grid lie 40 cells apart in memory.
    EXPECT_EQ(screen.stride, 40);
    move_cursor(2, 38);
    write_text("abcd", 7, 0);
    EXPECT_EQ(cells_text(2, 38, 2), "ab");
    EXPECT_EQ(cells_text(3, 0, 2), "cd");
    EXPECT_EQ(screen.cursor_row, 3);
    EXPECT_EQ(screen.cursor_column, 2);
    screen_init_columns(100);  // any other width is an 80-column screen
    EXPECT_EQ(screen.columns, 80);
    EXPECT_EQ(screen.stride, 80);
}

TEST_F(ScreenTest, WidthComesFromTheTerminal) {
    struct Case {
        int terminal, columns;
    };
    // Only a terminal of exactly 40 columns gives a 40-column grid; 60 and 132 both give 80.
    for (const Case& c : {Case{40, 40}, Case{80, 80}, Case{132, 80}, Case{60, 80}}) {
        console = Console{};
        console.columns = c.terminal;
        screen_init();
        EXPECT_EQ(screen.columns, c.columns) << c.terminal;
        EXPECT_EQ(screen.stride, c.columns) << c.terminal;
    }
    // The fixture resets the screen but not the console, so the test puts the console back itself.
    console = Console{};
}

TEST_F(ScreenTest, MakeAttribute) {
    struct Case {
        int foreground, background;
        uint8_t attribute;
    };
    // The low four bits hold the foreground, the next three the background, and a foreground of 16
    // or more sets bit 7. So 20 on 1 is 0x04 + 0x10 + 0x80 = 0x94.
    const Case cases[] = {
        {14, 0, 0x0E}, {15, 0, 0x0F}, {20, 1, 0x94}, {7, 0, 0x07}, {0, 7, 0x70}, {16, 0, 0x80}, {31, 7, 0xFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_attribute(c.foreground, c.background), c.attribute) << c.foreground << " on " << c.background;
    }
}

TEST_F(ScreenTest, WriteTextUsesOneAttributeForEveryCell) {
    move_cursor(1, 0);
    write_text("abc", 20, 1);
    // Both columns are inclusive: 0 to 2 are the three letters, and column 3 keeps its old
    // attribute.
    EXPECT_TRUE(cells_attribute(1, 0, 2, 0x94));
    EXPECT_EQ(cell_at(1, 3).attribute, 0x07);
}

TEST_F(ScreenTest, PrintAtLimitsTheTextTo149Characters) {
    // Cut to 149 characters, the text fills row 0 and 69 cells of row 1, so the cursor ends at row
    // 1, column 69.
    const std::string long_text(200, 'q');
    print_at(0, 0, 15, 0, "%s", long_text.c_str());
    EXPECT_EQ(cells_text(0, 0, 149), std::string(149, 'q'));
    EXPECT_EQ(cell_at(1, 69).character, ' ');  // cell 149
    EXPECT_EQ(screen.cursor_row, 1);
    EXPECT_EQ(screen.cursor_column, 69);
}

TEST_F(ScreenTest, ControlCharactersArePutAsGlyphs) {
    // Tab, CR and LF each take one cell like a letter: six bytes move the cursor from column 10 to
    // 16, in the same row.
    print_at(4, 10, 15, 0, "a\tb\r\nc");
    EXPECT_EQ(cells_text(4, 10, 6), std::string("a\tb\r\nc"));
    EXPECT_EQ(screen.cursor_row, 4);
    EXPECT_EQ(screen.cursor_column, 16);
}

TEST_F(ScreenTest, CursorShape) {
    // Each refused call must leave the shape at 6-7. With 13 accepted further down, these calls
    // mark the limits: 0 to 13, while the start may lie above the end.
    EXPECT_EQ(set_cursor_shape(false, 6, 14), -1);
    EXPECT_EQ(set_cursor_shape(false, -1, 7), -1);
    EXPECT_EQ(set_cursor_shape(false, 14, 7), -1);
    EXPECT_EQ(screen.cursor_start, 6);
    EXPECT_EQ(screen.cursor_end, 7);
    EXPECT_FALSE(screen.cursor_hidden);

    EXPECT_EQ(set_cursor_shape(true, 13, 0), 0);
    EXPECT_EQ(screen.cursor_start, 29);  // the hidden flag adds 16
    hide_cursor();
    EXPECT_TRUE(screen.cursor_hidden);
    EXPECT_EQ(screen.cursor_start, 16);
    // Brings back the standard shape 6-7, not the 13-0 set before hiding.
    show_cursor();
    EXPECT_FALSE(screen.cursor_hidden);
    EXPECT_EQ(screen.cursor_start, 6);
    EXPECT_EQ(screen.cursor_end, 7);
}

TEST_F(ScreenTest, ReadCursorAndVideoMode) {
    move_cursor(12, 34);
    int row = 0, column = 0;
    read_cursor(&row, &column);
    EXPECT_EQ(row, 12);
    EXPECT_EQ(column, 34);
    // The page starts at -1 because 0 is the expected answer; otherwise a call that never wrote it
    // would pass.
    int mode = 0, columns = 0, page = -1;
    read_video_mode(&mode, &columns, &page);
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(columns, 80);
    EXPECT_EQ(page, 0);
}

}  // namespace
