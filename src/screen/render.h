#pragma once
// Turns grid changes into terminal output: only changed cells, absolute
// cursor positioning, SGR only where the attribute changes, code page 437
// glyphs as UTF-8 (ASCII stand-ins otherwise), one write() per call.
// While the program runs the rest of the screen stays as it was; the way
// out (render_leave) cleans the rows around the last picture.
//
// Grid row r is terminal row r + 1 (column c likewise). Cells the program
// never wrote are never drawn, cells beyond console.columns/console.rows are
// not drawn, and the screen is never cleared while the program runs. Each write ends with the
// terminal's default attributes and its cursor at the grid's cursor (once
// any cell has been drawn: before that the terminal's cursor stays where it
// is), shown or hidden as the grid says.
#include <string>

#include "screen/screen.h"

// Forgets what the terminal shows (everything written counts as changed).
void render_reset();
// Writes what changed since the last call to console.output_fd.
void render_flush();
// Draws every cell again (the terminal was someone else's meanwhile).
void render_redraw();
// The bytes render_flush would write (tests), and marks them written.
std::string render_changes();
// The way out: what changed; on rows 0 to last_row everything left and
// right of the cells the program drew is erased; then the cursor is shown
// at the start of the line below grid row last_row (scrolling when that is
// the terminal's last line) and the screen below it is erased.
void render_leave(int last_row);
// From a signal handler: the cursor shown below the window, if the terminal
// takes the bytes without waiting (async-signal-safe).
void render_leave_in_emergency();
// The bytes render_leave would write (tests).
std::string render_leave_changes(int last_row);
// UTF-8 text of a code page 437 glyph.
const char* cp437_utf8(uint8_t character);
// ASCII stand-in for a glyph: itself for printable ASCII, + - | # for the
// frame and block pieces, ' ' for the blanks, '?' for the rest.
char cp437_ascii(uint8_t character);
