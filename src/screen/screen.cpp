/*
 * Turns text into coloured grid cells and keeps the cursor, both of which the renderer carries to
 * the terminal. Formatted output runs from print_at through write_text, which stores the cells and
 * leaves the cursor behind the text in the shared screen state. Each init function sets up the
 * grid and drops what the renderer and the window list still held; screen_finish belongs at the
 * end, because it leaves the terminal below the picture.
 */
#include "screen/screen.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "screen/grid.h"
#include "screen/notice.h"
#include "screen/operation.h"
#include "screen/progress.h"
#include "screen/render.h"
#include "system/console.h"

void screen_init() {
    grid_init(console.columns, console.output_fd >= 0);
    render_reset();
    windows_reset();
}

void screen_init_columns(int columns) {
    grid_init(columns, false);
    render_reset();
    windows_reset();
}

void move_cursor(int row, int column) {
    ScreenOperation operation;
    screen.cursor_row = row;
    screen.cursor_column = column;
}

// Bits 0 to 3 hold the foreground and bits 4 to 6 the background; a foreground of 16 or more also
// sets bit 7, which the renderer sends as blinking. So 30 on 1 gives 0x9E.
uint8_t make_attribute(int foreground, int background) {
    uint8_t attribute = uint8_t(((background & 0x07) << 4) | (foreground & 0x0F));
    if (foreground >= 16) attribute |= 0x80;
    return attribute;
}

void write_text(const char* text, int foreground, int background) {
    ScreenOperation operation;
    const uint8_t attribute = make_attribute(foreground, background);
    const long long n = static_cast<long long>(std::strlen(text));
    const long long start = (long long)screen.cursor_row * screen.stride + screen.cursor_column;
    // Cells after the last one of the screen are not shown.
    for (long long i = 0; i < n && start + i < grid_size(); ++i) {
        // A start before the grid's first cell loses only the characters that fall before it.
        if (start + i >= 0) grid_put(int(start + i), Cell{uint8_t(text[i]), attribute});
    }

    const long long columns = screen.columns;
    long long row = screen.cursor_row;
    long long column = screen.cursor_column;
    if (column + n <= columns) {
        column += n;  // column == columns stands for the next row's first cell
    } else {
        // With 80 columns, 10 characters from row 3, column 75 reach 85, so the cursor goes to row
        // 4, column 5.
        row += (column + n) / columns;
        column = (column + n) % columns;
        if (row > SCREEN_ROWS - 1) {
            row = SCREEN_ROWS - 1;
            column = 0;
        }
    }
    move_cursor(int(row), int(column));
}

void print_at(int row, int column, int foreground, int background, const char* format, ...) {
    ScreenOperation operation;
    char text[150];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    move_cursor(row, column);
    write_text(text, foreground, background);
}

void read_cursor(int* row, int* column) {
    *row = screen.cursor_row;
    *column = screen.cursor_column;
    move_cursor(*row, *column);
}

void read_video_mode(int* mode, int* columns, int* page) {
    *mode = screen.mode;
    *columns = screen.columns;
    *page = screen.page;
}

int set_cursor_shape(bool hidden, int start_line, int end_line) {
    if (start_line < 0 || start_line > 13 || end_line < 0 || end_line > 13) return -1;
    ScreenOperation operation;
    screen.cursor_hidden = hidden;
    screen.cursor_start = start_line + (hidden ? 16 : 0);
    screen.cursor_end = end_line;
    return 0;
}

void hide_cursor() { set_cursor_shape(true, 0, 0); }

void show_cursor() {
    if (screen.monochrome) {
        set_cursor_shape(false, 11, 12);
    } else {
        set_cursor_shape(false, 6, 7);
    }
}

void screen_finish() {
    progress_finish();
    // The lowest row the program has drawn on: the window's last row.
    int last_row = -1;
    if (grid_rendered()) {
        for (int i = 0; i < grid_size(); ++i) {
            // Indexes rise row by row, so the last touched cell found gives the lowest row.
            if (grid_touched(i)) last_row = i / screen.stride;
        }
    }
    if (last_row >= 0) render_leave(last_row);  // nothing drawn: the cursor stays where it is
    notice_finish();                            // below the window, now that it is left
}
