#include "screen/render.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "screen/grid.h"
#include "system/console.h"
#include "system/io.h"

namespace {
constexpr int MAX_CELLS = SCREEN_ROWS * 80;

Cell shown[MAX_CELLS];  // what the terminal shows, where drawn[] says so
bool drawn[MAX_CELLS];
int pen_row = -1;  // the terminal's cursor (grid coordinates); -1 unknown
int pen_column = -1;
int cursor_visible = -1;  // 1 shown, 0 hidden, -1 unknown
bool any_drawn = false;   // until a cell is drawn the cursor is not moved

// PC colour order (black, blue, green, cyan, red, magenta, brown, grey) to
// ANSI's (black, red, green, yellow, blue, magenta, cyan, white).
constexpr int ANSI_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void put_position(std::string& out, int row, int column) {
    char text[40];
    std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1);
    out += text;
    pen_row = row;
    pen_column = column;
}

void put_attribute(std::string& out, uint8_t attribute) {
    const int foreground = attribute & 0x0F;
    const int background = (attribute >> 4) & 0x07;
    char text[40];
    std::snprintf(text, sizeof text, "\x1b[0;%d;%d%sm", (foreground >= 8 ? 90 : 30) + ANSI_COLOUR[foreground & 7],
                  40 + ANSI_COLOUR[background], (attribute & 0x80) ? ";5" : "");
    out += text;
}

int visible_rows() { return std::min(SCREEN_ROWS, std::max(console.rows, 1)); }
int visible_columns() { return std::min(screen.columns, std::max(console.columns, 1)); }

// The terminal cell where the grid's cursor shows: a column at or past the
// row's end stands for the following rows; clamped to what is visible.
void cursor_cell(int* row, int* column) {
    long long r = screen.cursor_row;
    long long c = screen.cursor_column;
    if (c >= screen.columns) {
        r += c / screen.columns;
        c %= screen.columns;
    }
    *row = int(std::clamp<long long>(r, 0, visible_rows() - 1));
    *column = int(std::clamp<long long>(c, 0, visible_columns() - 1));
}

std::string changes() {
    std::string out;
    const bool visible = !screen.cursor_hidden;
    if (!visible && cursor_visible != 0) {
        out += "\x1b[?25l";  // before drawing, so the cursor does not flicker along
        cursor_visible = 0;
    }

    int attribute = -1;  // -1: the terminal's default attributes
    for (int row = 0; row < visible_rows(); ++row) {
        for (int column = 0; column < visible_columns(); ++column) {
            const int index = row * screen.stride + column;
            if (!grid_touched(index)) continue;
            const Cell cell = grid_get(index);
            if (drawn[index] && shown[index].character == cell.character && shown[index].attribute == cell.attribute) {
                continue;
            }
            if (pen_row != row || pen_column != column) put_position(out, row, column);
            if (attribute != cell.attribute) {
                put_attribute(out, cell.attribute);
                attribute = cell.attribute;
            }
            if (console.utf8) {
                out += cp437_utf8(cell.character);
            } else {
                out += cp437_ascii(cell.character);
            }
            shown[index] = cell;
            drawn[index] = true;
            any_drawn = true;
            // After the last column the terminal waits to wrap: position anew.
            pen_column = column + 1 < console.columns ? column + 1 : -1;
        }
    }
    if (attribute != -1) out += "\x1b[0m";

    int row = 0, column = 0;
    cursor_cell(&row, &column);
    if (any_drawn && (pen_row != row || pen_column != column)) put_position(out, row, column);
    if (visible && cursor_visible != 1) {
        out += "\x1b[?25h";
        cursor_visible = 1;
    }
    return out;
}

void write_out(const std::string& out) {
    if (console.output_fd < 0 || out.empty()) return;
    io_write_all(console.output_fd, out.data(), out.size());
}
}  // namespace

void render_reset() {
    std::fill(std::begin(drawn), std::end(drawn), false);
    pen_row = pen_column = -1;
    cursor_visible = -1;
    any_drawn = false;
}

void render_flush() {
    if (console.output_fd < 0) return;
    write_out(changes());
}

void render_redraw() {
    render_reset();
    render_flush();
}

std::string render_changes() { return changes(); }

std::string render_leave_changes(int last_row) {
    std::string out = changes();
    const int row = std::clamp(last_row, 0, visible_rows() - 1);
    char text[40];
    // The rows the window held keep only its picture: what the terminal had
    // left and right of it goes (erase to the line's start, to its end).
    for (int r = 0; r <= row; ++r) {
        int first = -1, last = -1;
        for (int column = 0; column < visible_columns(); ++column) {
            if (!grid_touched(r * screen.stride + column)) continue;
            if (first < 0) first = column;
            last = column;
        }
        if (first < 0) continue;
        if (first > 0) {
            std::snprintf(text, sizeof text, "\x1b[%d;%dH\x1b[1K", r + 1, first);
            out += text;
        }
        if (last + 1 < console.columns) {
            std::snprintf(text, sizeof text, "\x1b[%d;%dH\x1b[K", r + 1, last + 2);
            out += text;
        }
    }
    // Onto the window's last line, then one line down: the terminal scrolls
    // when that line is its last, so the prompt never lands in the window.
    // Below it the screen is cleared, so that what comes next does not mix
    // with what was there before the run.
    std::snprintf(text, sizeof text, "\x1b[%d;1H\r\n\x1b[J", row + 1);
    out += text;
    out += "\x1b[?25h";
    pen_row = pen_column = -1;
    cursor_visible = 1;
    return out;
}

void render_leave(int last_row) {
    if (console.output_fd < 0) return;
    write_out(render_leave_changes(last_row));
}

void render_leave_in_emergency() {
    if (console.output_fd < 0 || !any_drawn) return;
    // Below the window, cursor shown; only when the terminal takes it at
    // once, since a write that blocks here would keep the process.
    static const char text[] = "\x1b[12;1H\r\n\x1b[?25h";
    pollfd p{console.output_fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
        [[maybe_unused]] const ssize_t ignored = write(console.output_fd, text, sizeof text - 1);
    }
}
