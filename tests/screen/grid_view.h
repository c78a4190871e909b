#pragma once
// Reading the cell grid back in tests.
#include <string>

#include "screen/screen.h"

inline Cell cell_at(int row, int column) { return screen_cells()[row * screen.stride + column]; }

// The characters of `count` cells from (row, column) on, in reading order.
inline std::string cells_text(int row, int column, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += char(screen_cells()[row * screen.stride + column + i].character);
    return text;
}

// The attributes of the cells (row, first..last) when they are all `attribute`.
inline bool cells_attribute(int row, int first, int last, uint8_t attribute) {
    for (int column = first; column <= last; ++column) {
        if (cell_at(row, column).attribute != attribute) return false;
    }
    return true;
}
