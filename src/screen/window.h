#pragma once
// Pop-up windows made from stored screen images, and rectangle copies.
#include <cstdint>

#include "screen/screen.h"

struct ScreenImage {
    int16_t top, left, bottom, right;
    const Cell* cells;  // (bottom-top+1) x (right-left+1), row by row
};

struct Window {
    int top = 0, left = 0, height = 0, width = 0;
    int foreground = 0, background = 0;
    Cell* saved = nullptr;  // the cells the window covers, as they were
    Window* before = nullptr;
    Window* after = nullptr;
};

extern Window* top_window;

Window* open_image_window(int row, int column, const ScreenImage* image, int foreground, int background);
Window* open_window(int top, int left, int rows, int columns, int foreground, int background);
int swap_rect(int top, int left, int bottom, int right, Cell* buffer);
int save_rect(int top, int left, int bottom, int right, Cell* buffer);
int restore_rect(int top, int left, int bottom, int right, const Cell* buffer);
int clear_rect(int top, int left, int bottom, int right, int foreground, int background);
void put_cells(int count, int offset, const Cell* buffer);
void get_cells(int count, int offset, Cell* buffer);
