#pragma once
// The receiver's output file in the current directory. One file at a time:
// open from its header until it is finished, closed, or discarded.
#include <cstdint>
#include <string>

// The header's name field (at most 16 characters up to its first zero)
// after its last '\', '/' or ':'; empty when nothing usable remains (empty,
// "." or ".."). Nothing else is changed.
std::string output_name_from(const char* file_name_field);

// Creates (or empties) the file `name` in the current directory, closing a
// file still open first. A symbolic link of that name is replaced, never
// followed. 0, or the error code (nothing is open then).
int output_create(const std::string& name);
// Writes `length` bytes of block_buffer at the end of the file; 0 when
// written whole, non-zero when not (a full disk, or no file open).
int output_write_block(int32_t length);
// Payload bytes written so far; 0 when no file is open.
int32_t output_length();
// Dates the file (when date is not 0) and closes it.
void output_finish(uint16_t date, uint16_t time);
// Closes the file, leaving it as written; nothing when none is open.
void output_close();
// Closes and deletes the file; nothing when none is open.
void output_discard();
// True while an output file is open.
bool output_open();
// Deletes "-TMP.$$$" in the current directory (a missing file is no error).
void batch_cleanup();
