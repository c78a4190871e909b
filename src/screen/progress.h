#pragma once
// Plain progress: a few short lines about the transfer for a reader that
// cannot take the status window (a log file, a pipe a host shows verbatim,
// a terminal the window is not drawn on). The status window's field
// functions feed it, so it sees what the window shows:
//   Sending README.md, 6093 bytes, CRC            when a file starts
//     Sync 3                                      each new status text
//     4096 of 6093 bytes, 67%                     the count (see below)
//   README.md: 6093 bytes in 3.4 s, Efficiency Rating, 99%
//   README.md: not completed                      a file that broke off
// The count goes out at most once a second; to a terminal it is rewritten
// in place with a carriage return, elsewhere it is a line of its own at
// most every 10 percentage points or every 60 seconds. No cursor
// addressing, no colour. Written to console.progress_fd (-1: nothing).
#include <cstdint>

// Forgets the file in progress (start of a run, tests).
void progress_reset();
void progress_block_check(const char* mode);
// `renamed_from` (optional) follows the name on the file's first line:
//   Sending backup-2024~1.gz (renamed from b/backup-2024-02-29.tar.gz), ...
void progress_file_name(const char* name, const char* renamed_from = nullptr);
// The size is the last thing known of a new file: writes its first line.
void progress_file_size(int32_t size, bool receiver);
void progress_bytes_count(int32_t count);
// A status text; empty texts and repeats write nothing. The first empty
// one of a file (its first frame) starts the time of its result line.
void progress_status(const char* text);
// A line of its own (a warning), after a count left open on a terminal line.
void progress_line(const char* text);
// The way out: a file still going is reported, and a count left on a
// terminal line gets its line end.
void progress_finish();
