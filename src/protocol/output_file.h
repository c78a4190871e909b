#pragma once
// The receiver's output file in the current directory.
#include <cstdint>
#include <string>

// The last part of the header's name after any '\', '/' or ':'; empty when
// nothing usable remains (empty, "." or "..").
std::string output_name_from(const char* file_name_field);

// Creates (or empties) output_name; 0 or an error code.
int output_create(const std::string& name);
// Writes block_size bytes of block_buffer; 0 when written whole.
int output_write_block(int32_t length);
// Payload bytes written so far; 0 when no file is open.
int32_t output_length();
// Dates the file (when date is not 0) and closes it.
void output_finish(uint16_t date, uint16_t time);
// Closes the file, leaving it as written.
void output_close();
// Closes and deletes the file.
void output_discard();
// True while an output file is open.
bool output_open();
// Deletes "-TMP.$$$" in the current directory (a missing file is no error).
void batch_cleanup();
