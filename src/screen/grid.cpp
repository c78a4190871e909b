/*
 * Keeps the screen as a flat array of cells beside an equally indexed array of touched marks.
 * grid_put sets both, and grid_init clears both. Storage is sized for 80 columns; a 40-column grid
 * uses only the front half.
 */
#include "screen/grid.h"

namespace {
Cell cells[SCREEN_ROWS * 80];
bool touched[SCREEN_ROWS * 80];
bool rendered = false;
}  // namespace

void grid_init(int columns, bool render) {
    // The reset comes first, as it would wipe the width set below.
    screen = ScreenState{};
    screen.columns = columns == 40 ? 40 : 80;
    screen.stride = screen.columns;
    screen.mode = 3;
    for (Cell& cell : cells) cell = Cell{};
    for (bool& mark : touched) mark = false;
    rendered = render;
}

ScreenState screen;

Cell* screen_cells() { return cells; }

int grid_size() { return SCREEN_ROWS * screen.stride; }

void grid_put(int index, Cell cell) {
    if (index < 0 || index >= grid_size()) return;
    cells[index] = cell;
    touched[index] = true;
}

Cell grid_get(int index) {
    if (index < 0 || index >= grid_size()) return Cell{};
    return cells[index];
}

bool grid_touched(int index) { return index >= 0 && index < grid_size() && touched[index]; }

bool grid_rendered() { return rendered; }
