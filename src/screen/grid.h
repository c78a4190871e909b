#pragma once
// Inside the screen layer: the cell grid's bookkeeping shared by the grid
// operations and the renderer.
#include "screen/screen.h"

// Blanks the grid (never-touched cells, cursor at (0, 0)), sets its width
// (40, else 80) and whether it is rendered.
void grid_init(int columns, bool render);
// Frees every window record and empties top_window: only a fresh screen
// (screen_init, or a test's screen_init_columns) drops windows.
void windows_reset();
// Number of cells in the grid (SCREEN_ROWS * screen.stride).
int grid_size();
// Puts a cell; an index outside the grid is ignored. Marks it touched.
void grid_put(int index, Cell cell);
// The cell at index; a blank outside the grid.
Cell grid_get(int index);
// Whether an operation has ever written the cell (untouched cells are never
// drawn, so the terminal's own content stays around the window).
bool grid_touched(int index);
// Whether the grid is rendered onto the console (screen_init with a
// terminal), or kept only (screen_init_columns, no terminal).
bool grid_rendered();
