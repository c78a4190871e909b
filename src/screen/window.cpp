/*
 * Opens windows on the grid and moves rectangles of cells between the grid and buffers. Open
 * windows form a linked list ending at top_window, and each keeps a copy of the cells it covered.
 * Rectangle copies go through copy_rect, which hands byte offsets to get_cells or put_cells, where
 * they become cell indexes again. An image window is an ordinary blank window whose cells are then
 * swapped for the picture.
 */
#include "screen/window.h"

#include <cstdlib>
#include <cstring>

#include "screen/grid.h"
#include "screen/operation.h"

Window* top_window = nullptr;

namespace {
// Zero-filled cells; the screen layer's records are never freed.
Cell* allocate_cells(long long count) {
    // An empty request still gets one cell, so a null result means only that memory ran out.
    if (count <= 0) count = 1;
    return static_cast<Cell*>(std::calloc(size_t(count), sizeof(Cell)));
}

// Computed in 64 bits so that extreme coordinates cannot overflow; an empty or inverted rectangle
// counts as 0 cells.
long long rect_cells(int top, int left, int bottom, int right) {
    const long long width = (long long)right - left + 1;
    const long long height = (long long)bottom - top + 1;
    return width > 0 && height > 0 ? width * height : 0;
}

// Copies between the grid and a buffer, in runs as display memory is laid
// out: one run for a rectangle as wide as the screen, else one a row.
template <typename Copy>
int copy_rect(int top, int left, int bottom, int right, Copy copy) {
    int mode = 0, columns = 0, page = 0;
    read_video_mode(&mode, &columns, &page);
    if (mode >= 4 && mode <= 6) return -1;
    const int width = right - left + 1;
    if (width <= 0 || bottom < top) return 0;
    if (width == columns) {
        // A cell takes two bytes in these offsets: row 1, column 2 of 80 columns is byte 164,
        // which put_cells and get_cells halve to cell 82.
        copy(width * (bottom - top + 1), (left + top * columns) * 2 + page * 4096, 0);
        return 0;
    }
    for (int row = top; row <= bottom; ++row) {
        // The buffer holds the rows packed without gaps, so its index advances by the rectangle's
        // width, not the screen's.
        copy(width, (left + row * columns) * 2 + page * 4096, (row - top) * width);
    }
    return 0;
}
}  // namespace

void windows_reset() {
    while (top_window != nullptr) {
        // The link is read before the record that holds it is freed. The saved cells go unused:
        // nothing is put back on the grid.
        Window* before = top_window->before;
        std::free(top_window->saved);
        std::free(top_window);
        top_window = before;
    }
}

void put_cells(int count, int offset, const Cell* buffer) {
    ScreenOperation operation;
    const int first = offset / 2;  // display page 0
    for (int i = 0; i < count; ++i) grid_put(first + i, buffer[i]);
}

void get_cells(int count, int offset, Cell* buffer) {
    const int first = offset / 2;
    for (int i = 0; i < count; ++i) buffer[i] = grid_get(first + i);
}

int save_rect(int top, int left, int bottom, int right, Cell* buffer) {
    return copy_rect(top, left, bottom, right,
                     [buffer](int count, int offset, int at) { get_cells(count, offset, buffer + at); });
}

int restore_rect(int top, int left, int bottom, int right, const Cell* buffer) {
    ScreenOperation operation;
    return copy_rect(top, left, bottom, right,
                     [buffer](int count, int offset, int at) { put_cells(count, offset, buffer + at); });
}

// Afterwards the buffer holds what the grid showed, so it must be writable and have room for the
// whole rectangle.
int swap_rect(int top, int left, int bottom, int right, Cell* buffer) {
    ScreenOperation operation;
    const long long count = rect_cells(top, left, bottom, right);
    Cell* temporary = allocate_cells(count);
    if (temporary == nullptr) return -1;
    save_rect(top, left, bottom, right, temporary);
    restore_rect(top, left, bottom, right, buffer);
    if (count > 0) std::memcpy(buffer, temporary, size_t(count) * sizeof(Cell));
    std::free(temporary);
    return 0;
}

int clear_rect(int top, int left, int bottom, int right, int foreground, int background) {
    const int columns = screen.columns;
    // A rectangle outside these limits is refused whole, before any cell is blanked.
    if (top < 0 || left < 0 || right < 0 || left > 79 || left > columns || right > columns || right < left ||
        bottom > SCREEN_ROWS - 1 || bottom < top) {
        return -1;
    }
    ScreenOperation operation;
    const Cell blank{' ', make_attribute(foreground, background)};
    // right == columns passes the checks; the blanking stops at the row's end.
    const int last = right < columns ? right : columns - 1;
    for (int row = top; row <= bottom; ++row) {
        for (int column = left; column <= last; ++column) grid_put(row * screen.stride + column, blank);
    }
    return 0;
}

// The returned window belongs to the list and is freed by windows_reset, so callers must not free
// it.
Window* open_window(int top, int left, int rows, int columns, int foreground, int background) {
    ScreenOperation operation;
    int cursor_row = 0, cursor_column = 0;
    read_cursor(&cursor_row, &cursor_column);

    auto* window = static_cast<Window*>(std::calloc(1, sizeof(Window)));
    // Stays null for a missing record, a size that is not positive or a failed allocation, so one
    // test covers them all before the list is touched.
    Cell* saved = window != nullptr && rows > 0 && columns > 0 ? allocate_cells((long long)rows * columns) : nullptr;
    if (saved == nullptr) {
        std::free(window);
        move_cursor(cursor_row, cursor_column);
        return nullptr;
    }
    window->top = top;
    window->left = left;
    window->height = rows;
    window->width = columns;
    window->foreground = foreground;
    window->background = background;
    window->saved = saved;
    window->before = top_window;
    if (top_window != nullptr) top_window->after = window;
    top_window = window;

    const int bottom = top + rows - 1;
    const int right = left + columns - 1;
    // Must come before clear_rect, or the saved copy would hold the blanks instead of the covered
    // cells.
    save_rect(top, left, bottom, right, saved);
    clear_rect(top, left, bottom, right, foreground, background);
    move_cursor(cursor_row, cursor_column);
    return window;
}

Window* open_image_window(int row, int column, const ScreenImage* image, int foreground, int background) {
    const int h = image->bottom - image->top;
    const int w = image->right - image->left;
    // The last row and column are what must fit: a picture 70 wide has w = 69, so at column 2 it
    // ends at 71.
    if (row + h > SCREEN_ROWS - 1 || column + w > 79 || h < 0 || w < 0) return nullptr;
    ScreenOperation operation;

    const long long count = (long long)(h + 1) * (w + 1);
    Cell* copy = allocate_cells(count);
    if (copy == nullptr) return nullptr;
    // swap_rect writes the old grid cells into its buffer, so it gets a copy and the constant
    // image stays intact for the next opening.
    std::memcpy(copy, image->cells, size_t(count) * sizeof(Cell));

    Window* window = open_window(row, column, h + 1, w + 1, 0, 0);
    if (window == nullptr) {
        std::free(copy);
        return nullptr;
    }
    if (swap_rect(row, column, row + h, column + w, copy) != 0) {
        std::free(copy);
        return nullptr;  // the window stays open, and blank
    }
    // Recorded only: the image keeps its own attributes.
    window->foreground = foreground;
    window->background = background;
    std::free(copy);
    return window;
}
