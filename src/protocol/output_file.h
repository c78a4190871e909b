#pragma once
// The receiver's output file in the current directory. One file at a time:
// open from its header until it is finished, closed, or discarded.
#include <cstdint>
#include <string>

// The name a received file is written under.
struct OutputName {
    std::string written;       // empty when the header names no usable file
    std::string renamed_from;  // the name as it came, when that one is reserved here
};

// From the header's name field (at most 16 characters up to its first
// zero): the part after its last '\', '/' or ':', with every byte below
// 0x20 and 0x7F made '_'; empty when nothing usable remains (empty, "." or
// ".."). The names of the transfer log and of the batch's leftover file are
// reserved: they get a '_' in front, so that neither is ever replaced.
OutputName output_name_from(const char* file_name_field);

// Creates (or empties) the file `name->written` in the current directory,
// closing a file still open first. Only a regular file is ever written
// (file_create): any other entry of that name is replaced, a directory or a
// read-only file refuses. A file received whole earlier in the run is never
// replaced: the name goes to the first numbered form that names nothing yet
// ("X~1.TXT", "X~2.TXT"...; the file still open counts as nothing, so a
// repeated header keeps its name), and `name` says so (written, and
// renamed_from as it came). 0, or the error code (nothing is open then).
int output_create(OutputName* name);
// The start of a run: no file has been received in it yet.
void output_run_start();
// Where the next data block is to be received (MAX_BLOCK_SIZE bytes):
// block_buffer when no file is open.
uint8_t* output_block_space();
// Appends the `length` bytes received at output_block_space() to the file.
// Blocks that come in quick succession are written together, so they may
// reach the file later, before anything that reports on it (output_flush,
// output_finish, output_close). 0, or non-zero when the file cannot take
// them (a full disk, an earlier write that failed, no file open).
int output_write_block(int32_t length);
// Writes what output_write_block holds back; 0 when every block accepted so
// far is on the file, or the error code.
int output_flush();
// Payload bytes accepted so far; 0 when no file is open.
int32_t output_length();
// Dates the file (when date is not 0) and closes it: received whole.
void output_finish(uint16_t date, uint16_t time);
// Closes the file, leaving it as written; nothing when none is open.
void output_close();
// Closes and deletes the file; nothing when none is open.
void output_discard();
// True while an output file is open.
bool output_open();
// Deletes "-TMP.$$$" in the current directory (a missing file is no error).
void batch_cleanup();
