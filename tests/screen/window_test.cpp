// Windows over the grid and the rectangle copies.
#include <gtest/gtest.h>

#include <vector>

#include "screen/grid_view.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "screen/window.h"

namespace {

// Checks windows and rectangle copies by comparing single cells of the grid before and after each
// call. SetUp runs before each test, sets 80 columns and fills the grid with lowercase letters
// that shift by one per row, so a cleared, moved or overwritten cell shows up. Window tests open
// windows and then read the grid, the saved cells and the list that starts at top_window.
// Rectangle tests pass inclusive corners (top, left, bottom, right) and a packed buffer with no
// padding between rows.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen_init_columns(80);
        // Something on the screen for the windows to cover.
        for (int row = 0; row < SCREEN_ROWS; ++row) {
            for (int column = 0; column < 80; ++column) {
                // The grid is row-major, so the index uses the 80 set above. Row 4, column 6 gets
                // 'a' + 10 = 'k' with attribute 0x24.
                screen_cells()[row * 80 + column] = Cell{uint8_t('a' + (row + column) % 26), uint8_t(0x20 + row % 8)};
            }
        }
    }
};

// A 3 x 4 image of distinct cells.
const Cell SMALL_CELLS[12] = {
    {'1', 0x1F}, {'2', 0x1F}, {'3', 0x1F}, {'4', 0x1F}, {'5', 0x2E}, {'6', 0x2E},
    {'7', 0x2E}, {'8', 0x2E}, {'9', 0x4C}, {'0', 0x4C}, {'+', 0x4C}, {'-', 0x4C},
};
// Rows 7 to 9 and columns 9 to 12, both ends included, give the 3 x 4 size.
const ScreenImage SMALL{7, 9, 9, 12, SMALL_CELLS};  // only the size counts

TEST_F(WindowTest, ImageWindowShowsTheImageAndKeepsWhatItCovers) {
    // Has to be read before the window opens, since the image then overwrites this cell.
    const Cell under = cell_at(4, 6);
    Window* window = open_image_window(3, 5, &SMALL, 7, 0);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(cells_text(3, 5, 4), "1234");
    EXPECT_EQ(cells_text(5, 5, 4), "90+-");
    // The second image row keeps its own 0x2E; the 7 and 0 passed to the call do not recolour the
    // image.
    EXPECT_EQ(cell_at(4, 5).attribute, 0x2E);
    EXPECT_EQ(cells_text(3, 9, 1), std::string(1, char('a' + 12 % 26)));  // beside it unchanged
    EXPECT_EQ(window->top, 3);
    EXPECT_EQ(window->left, 5);
    EXPECT_EQ(window->height, 3);
    EXPECT_EQ(window->width, 4);
    EXPECT_EQ(window->foreground, 7);
    EXPECT_EQ(window->background, 0);
    // The cell copy holds the covered cells row by row.
    EXPECT_EQ(window->saved[1 * 4 + 1].character, under.character);
    EXPECT_EQ(window->saved[1 * 4 + 1].attribute, under.attribute);
}

// before leads to the older window and after to the newer one, with null at both ends.
TEST_F(WindowTest, WindowsAreLinkedInFront) {
    EXPECT_EQ(top_window, nullptr);
    Window* first = open_window(0, 0, 2, 2, 7, 0);
    Window* second = open_image_window(10, 10, &SMALL, 15, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(top_window, second);
    EXPECT_EQ(second->before, first);
    EXPECT_EQ(first->after, second);
    EXPECT_EQ(first->before, nullptr);
    EXPECT_EQ(second->after, nullptr);
}

TEST_F(WindowTest, OpenWindowClearsItsAreaAndKeepsTheCursor) {
    move_cursor(20, 40);
    Window* window = open_window(2, 3, 2, 5, 14, 1);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(cells_text(2, 3, 5), "     ");
    // The attribute packs background 1 in the high four bits and foreground 14 in the low four:
    // 0x1E. Columns 3 to 7 are the five of the window.
    EXPECT_TRUE(cells_attribute(3, 3, 7, 0x1E));
    EXPECT_NE(cell_at(3, 8).character, ' ');
    EXPECT_EQ(screen.cursor_row, 20);
    EXPECT_EQ(screen.cursor_column, 40);
}

TEST_F(WindowTest, StatusImagePlacementLimits) {
    struct Case {
        int row, column;
        bool fits;
    };
    // The image is 11 rows by 70 columns: from row 14 it ends on row 24, from column 10 on column
    // 79. One further either way no longer fits.
    const Case cases[] = {{0, 2, true}, {14, 0, true}, {15, 0, false}, {0, 10, true}, {0, 11, false}, {14, 10, true}};
    for (const Case& c : cases) {
        // Has to drop the previous case's window and drawing. Otherwise {15, 0}, which follows the
        // successful {14, 0}, would still find a top window and corner characters.
        screen_init_columns(80);
        Window* window = open_image_window(c.row, c.column, &status_window_image, 7, 0);
        EXPECT_EQ(window != nullptr, c.fits) << c.row << "," << c.column;
        if (!c.fits) {
            EXPECT_EQ(top_window, nullptr);
            // 0xC9 is the image's top left character and never occurs in the letter fill, so
            // finding one means a refused window was partly drawn.
            for (int i = 0; i < SCREEN_ROWS * 80; ++i) ASSERT_NE(screen_cells()[i].character, 0xC9) << "drawn";
        }
    }
}

TEST_F(WindowTest, StatusImageAtRow14ReachesTheLastRow) {
    ASSERT_NE(open_image_window(14, 10, &status_window_image, 7, 0), nullptr);
    EXPECT_EQ(cell_at(14, 10).character, 0xC9);
    EXPECT_EQ(cell_at(24, 79).character, 0xBC);
}

TEST_F(WindowTest, ClearRectChecks) {
    struct Case {
        int columns, top, left, bottom, right;
        int result;
    };
    const Case cases[] = {
        {80, 0, 0, 24, 79, 0}, {80, 3, 3, 2, 10, -1},  // bottom above top
        {80, 0, 5, 0, 4, -1},                          // right left of left
        {80, -1, 0, 0, 0, -1}, {80, 0, -1, 0, 0, -1}, {80, 0, 0, 25, 0, -1}, {80, 0, 80, 0, 80, -1},  // left past 79
        {80, 0, 0, 0, 80, 0},   // right == columns passes
        {40, 0, 0, 0, 80, -1},  // right 80 on a 40-column screen
        {40, 0, 0, 0, 40, 0},  {40, 0, 0, 0, 41, -1},
    };
    for (const Case& c : cases) {
        // Refills the grid, because an earlier successful case has blanked the corner, and returns
        // to 80 columns after a 40-column case.
        SetUp();
        if (c.columns == 40) screen_init_columns(40);
        const Cell corner = cell_at(0, 0);
        EXPECT_EQ(clear_rect(c.top, c.left, c.bottom, c.right, 7, 0), c.result)
            << c.columns << ": " << c.top << "," << c.left << " " << c.bottom << "," << c.right;
        if (c.result != 0) {
            EXPECT_EQ(cell_at(0, 0).character, corner.character) << "nothing changed";
        }
    }
}

TEST_F(WindowTest, ClearRectToTheScreenWidthStopsAtTheRowEnd) {
    // Columns 70 to 80 are eleven, but the row has ten left. Unclipped, column 80 of row 2 would
    // be index 240, which is column 0 of row 3.
    ASSERT_EQ(clear_rect(2, 70, 3, 80, 15, 1), 0);
    EXPECT_EQ(cells_text(2, 70, 10), std::string(10, ' '));
    EXPECT_TRUE(cells_attribute(3, 70, 79, 0x1F));
    EXPECT_NE(cell_at(3, 0).character, ' ');  // the next row is left alone
    EXPECT_NE(cell_at(4, 0).character, ' ');
}

TEST_F(WindowTest, SaveRectPacksRowsWithoutGaps) {
    // A narrower rectangle: 3 rows of 4.
    std::vector<Cell> narrow(12);
    ASSERT_EQ(save_rect(5, 10, 7, 13, narrow.data()), 0);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
            EXPECT_EQ(narrow[row * 4 + column].character, cell_at(5 + row, 10 + column).character);
        }
    }
    // A rectangle as wide as the screen: 2 rows of 80.
    std::vector<Cell> wide(160);
    ASSERT_EQ(save_rect(20, 0, 21, 79, wide.data()), 0);
    // Buffer index i maps back to row 20 + i / 80 and column i % 80, so 159 is row 21, column 79.
    for (int i = 0; i < 160; ++i) EXPECT_EQ(wide[i].character, cell_at(20 + i / 80, i % 80).character);

    // Both go back exactly where they came from.
    clear_rect(0, 0, 24, 79, 7, 0);
    ASSERT_EQ(restore_rect(5, 10, 7, 13, narrow.data()), 0);
    ASSERT_EQ(restore_rect(20, 0, 21, 79, wide.data()), 0);
    // Index 5 is row 1, column 1 of the packed 3 x 4 block, hence screen cell (6, 11). Column 14
    // lies just past the block and must stay blank.
    EXPECT_EQ(cell_at(6, 11).character, narrow[5].character);
    EXPECT_EQ(cell_at(6, 14).character, ' ');
    EXPECT_EQ(cell_at(21, 79).character, wide[159].character);
    EXPECT_EQ(cell_at(22, 0).character, ' ');
}

TEST_F(WindowTest, SwapRectExchangesScreenAndBuffer) {
    // Six cells for rows 1 to 2 and columns 2 to 4.
    std::vector<Cell> buffer(6, Cell{'#', 0x4F});
    const Cell was = cell_at(1, 2);
    ASSERT_EQ(swap_rect(1, 2, 2, 4, buffer.data()), 0);
    EXPECT_EQ(cells_text(1, 2, 3), "###");
    EXPECT_EQ(cell_at(2, 4).attribute, 0x4F);
    EXPECT_EQ(buffer[0].character, was.character);
    EXPECT_EQ(buffer[0].attribute, was.attribute);
}

TEST_F(WindowTest, RectanglesOutsideTheGridStayInsideIt) {
    // No range checks on these, but nothing lands outside the grid.
    std::vector<Cell> buffer(10 * 10, Cell{'!', 0x0F});
    // Of the 10 x 10 block only rows 20 to 24 and columns 75 to 79 exist. The call still returns
    // 0, unlike clear_rect, which refuses such corners.
    EXPECT_EQ(restore_rect(20, 75, 29, 84, buffer.data()), 0);
    EXPECT_EQ(save_rect(-5, -5, 4, 4, buffer.data()), 0);
    EXPECT_EQ(cell_at(24, 79).character, '!');
}

}  // namespace
