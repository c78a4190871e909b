#pragma once
// The status window (rows 0-10, columns 2-71) and its fields.
#include <cstdint>

#include "screen/window.h"

extern const ScreenImage status_window_image;

// Opens the window at (0, 2), colours 7 on 0.
void open_status_window();

// Last Status/Error line: "%-30s" at (9, 25), 14 on 0. A text longer than
// 30 cells is cleared whole by the next one; none goes past the frame
// (46 cells).
void show_status(const char* text);
// The status line only, for a text that passes (a countdown): the progress
// lines do not repeat it, and status_text() still gives the text before it.
void show_status_passing(const char* text);
// The text last shown with show_status or show_notice ("" at first).
const char* status_text();
// A message the user can act on (a file skipped, and why): on the status
// line, cut to the window's frame, and whole on standard error as
// "pcord: TEXT" (notice_line).
void show_notice(const char* text);
// Trans Time for n bytes at `bits_per_second` (10 bits a byte):
// "%2d Min %02d Sec" at (7, 53).
void show_transfer_time(int32_t n, int32_t bits_per_second);
// File Name: "%-14s" at (2, 18), 14 on 0. `renamed_from` (optional): the
// name the file has at the other end of its renaming, shown after it as
// "(renamed from ...)" as far as the row has room; a longer text shown
// before is cleared.
void show_file_name(const char* name, const char* renamed_from = nullptr);
// File Size: "%-7ld" at (5, 20) on the sender, (5, 21) on the receiver.
void show_file_size(int32_t size, bool receiver);
// Block Check: the mode ("ARQ" or "CRC") at (5, 53).
void show_block_check(const char* mode);
// Bytes Count: "%-7ld" at (7, 20).
void show_bytes_count(int32_t count);
