#pragma once
// Text screen: a 25-row grid of cells (character + attribute) and a cursor,
// of the width found at start. Every operation acts on the grid; after each
// one the renderer writes the cells that changed onto the terminal (when
// there is one) in a single write().
#include <cstdint>

constexpr int SCREEN_ROWS = 25;

struct Cell {
    uint8_t character = ' ';  // code page 437
    uint8_t attribute = 0x07;
};

// Grid geometry and cursor as kept by the layer.
struct ScreenState {
    int columns = 80;  // columns per row: 80, or 40
    int stride = 80;   // 40 when there are 40 columns, else 80
    int mode = 3;      // video mode (3: 80-column colour text)
    int page = 0;
    int cursor_row = 0;
    int cursor_column = 0;
    bool cursor_hidden = false;
    int cursor_start = 6;
    int cursor_end = 7;
    bool monochrome = false;
};

extern ScreenState screen;
// The cell grid: SCREEN_ROWS * screen.stride cells.
Cell* screen_cells();

// Reads the display state: the console's width (40 -> stride 40, else 80).
void screen_init();
// Same for tests: a grid of `columns` columns, nothing rendered.
void screen_init_columns(int columns);

void move_cursor(int row, int column);
uint8_t make_attribute(int foreground, int background);
void write_text(const char* text, int foreground, int background);
// Formats into at most 149 characters, then write_text at (row, column).
void print_at(int row, int column, int foreground, int background, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void read_cursor(int* row, int* column);
void read_video_mode(int* mode, int* columns, int* page);
void hide_cursor();
void show_cursor();
// Both lines in 0..13, else -1 and nothing changes.
int set_cursor_shape(bool hidden, int start_line, int end_line);

// Puts the terminal's cursor on the line below the status window and shows
// it; called on the way out.
void screen_finish();
