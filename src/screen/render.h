#pragma once
// Turns grid changes into terminal output: only changed cells, absolute
// cursor positioning, SGR only where the attribute changes, code page 437
// glyphs as UTF-8 (ASCII stand-ins otherwise), one write() per call.
#include <string>

#include "screen/screen.h"

// Forgets what the terminal shows (everything counts as changed).
void render_reset();
// Writes what changed since the last call to console.output_fd.
void render_flush();
// The bytes render_flush would write (tests), and marks them written.
std::string render_changes();
// UTF-8 text of a code page 437 glyph.
const char* cp437_utf8(uint8_t character);
// ASCII stand-in for a glyph.
char cp437_ascii(uint8_t character);
