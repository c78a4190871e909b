// The receiver's output file: created under its bare name in the current
// directory, written block by block at its end, dated and closed.
#include "protocol/output_file.h"

#include <cstring>

#include "protocol/block_state.h"
#include "protocol/transfer_log.h"
#include "protocol/transfer_settings.h"
#include "system/file.h"

namespace {
constexpr int NAME_FIELD_CHARACTERS = 16;  // the field's 17th byte is its zero
constexpr int WRITE_FELL_SHORT = 28;       // ENOSPC: a write that took less than asked
constexpr const char* BATCH_LEFTOVER = "-TMP.$$$";

FileHandle output_handle = -1;
bool is_open = false;
std::string open_name;
}  // namespace

OutputName output_name_from(const char* file_name_field) {
    const size_t length = strnlen(file_name_field, NAME_FIELD_CHARACTERS);
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = file_name_field[i];
        if (c == '\\' || c == '/' || c == ':') start = i + 1;
    }
    OutputName name;
    name.written = printable_name(std::string(file_name_field + start, length - start));
    // Both would name a directory, never a file of this directory.
    if (name.written == "." || name.written == "..") name.written.clear();
    if (name.written == log_path || name.written == BATCH_LEFTOVER) {
        name.renamed_from = name.written;
        name.written = "_" + name.written;
    }
    return name;
}

int output_create(const std::string& name) {
    // A repeated header starts the file over: the earlier one is let go first.
    output_close();
    FileHandle handle = -1;
    const int code = file_create(name.c_str(), 0, &handle);
    if (code != 0) return code;
    output_handle = handle;
    is_open = true;
    open_name = name;
    return 0;
}

int output_write_block(int32_t length) {
    if (!is_open) return -1;
    int32_t written = 0;
    const int code = file_write(output_handle, length, block_buffer, &written);
    if (code != 0) return code;
    return written == length ? 0 : WRITE_FELL_SHORT;
}

int32_t output_length() {
    if (!is_open) return 0;
    int32_t position = 0;
    // Writes only ever go to the end, so moving there changes nothing.
    if (file_seek(output_handle, 2, 0, &position) != 0) return 0;
    return position;
}

void output_finish(uint16_t date, uint16_t time) {
    if (!is_open) return;
    if (date != 0) file_set_time(output_handle, date, time);
    output_close();
}

void output_close() {
    if (!is_open) return;
    file_close(output_handle);
    is_open = false;
    output_handle = -1;
}

void output_discard() {
    if (!is_open) return;
    output_close();
    file_delete(open_name.c_str());
}

bool output_open() { return is_open; }

void batch_cleanup() { file_delete(BATCH_LEFTOVER); }
