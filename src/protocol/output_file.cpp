// The receiver's output file: created under its bare name in the current
// directory, written block by block at its end, dated and closed.
#include "protocol/output_file.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "protocol/block_state.h"
#include "protocol/numbered_name.h"
#include "protocol/transfer_log.h"
#include "protocol/transfer_settings.h"
#include "serial/port.h"
#include "system/file.h"
#include "system/timer.h"

namespace {
constexpr int NAME_FIELD_CHARACTERS = 16;  // the field's 17th byte is its zero
constexpr int WRITE_FELL_SHORT = 28;       // ENOSPC: a write that took less than asked
constexpr int EXISTS = 17;                 // EEXIST: every numbered name is taken
constexpr const char* BATCH_LEFTOVER = "-TMP.$$$";

// More numbered names than any directory holds of one name.
constexpr int NUMBERED_MAX = 9999;

// Accepted blocks gather here and go to the file together: writes of one
// 16 KiB block each cost the kernel about half again what the same bytes
// cost in writes of 64 KiB, and those a fifth more than writes of 256 KiB.
// A gather is no larger than what the kernel holds of the line's input
// while the receiver writes (a pipe's 64 KB, a socket's buffer): the
// sender would stall behind it. They gather only while the next block is
// already coming and never longer than GATHER_TIME, and anything that
// reports or confirms what is on the file (a resend request, the
// completion, a close) writes them first.
constexpr int32_t GATHER_LEAST = 64 * 1024;
constexpr int32_t GATHER_BYTES = 256 * 1024;
constexpr int32_t GATHER_TIME = 100;  // hundredths
uint8_t gathered[GATHER_BYTES];
int32_t gathered_length = 0;
int32_t gather_limit = GATHER_LEAST;
int32_t written_until = 0;  // the last write plus GATHER_TIME
int write_failure = 0;      // the first write that failed, until the file closes

FileHandle output_handle = -1;
bool is_open = false;
std::string open_name;

// Writes the gathered bytes; the first failure stays.
int write_gathered() {
    if (gathered_length == 0) return write_failure;
    if (write_failure == 0) {
        int32_t written = 0;
        const int code = file_write(output_handle, gathered_length, gathered, &written);
        if (code != 0)
            write_failure = code;
        else if (written != gathered_length)
            write_failure = WRITE_FELL_SHORT;
    }
    gathered_length = 0;
    written_until = start_timer(GATHER_TIME);
    return write_failure;
}
// The files received whole in this run, by identity, so that a name that
// another name reaches (a hard link, a file system that ignores case) is
// recognised as well.
std::set<std::pair<uint64_t, uint64_t>> received;

bool received_earlier(const std::string& name) {
    FileIdentity id;
    return file_entry_identity(name.c_str(), &id) == 0 && received.count({id.device, id.inode}) != 0;
}

// The first numbered form of `name` that names nothing, or only `open_file`
// (the file of this reception, before its repeated header); empty when
// there is none.
std::string free_numbered(const std::string& name, const FileIdentity* open_file) {
    for (int number = 1; number <= NUMBERED_MAX; ++number) {
        std::string candidate = numbered_name(name, number, 0);
        FileIdentity id;
        if (file_entry_identity(candidate.c_str(), &id) != 0 || (open_file && id == *open_file)) return candidate;
    }
    return {};
}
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

int output_create(OutputName* name) {
    FileIdentity open_file;
    const bool had_file = is_open && file_identity(output_handle, &open_file) == 0;
    // A repeated header starts the file over: the earlier one is let go first.
    output_close();
    if (received_earlier(name->written)) {
        const std::string numbered = free_numbered(name->written, had_file ? &open_file : nullptr);
        if (numbered.empty()) return EXISTS;
        if (name->renamed_from.empty()) name->renamed_from = name->written;
        name->written = numbered;
    }
    FileHandle handle = -1;
    const int code = file_create(name->written.c_str(), 0, &handle);
    if (code != 0) return code;
    output_handle = handle;
    is_open = true;
    gather_limit = std::clamp<int32_t>(port_input_buffer(&com_port), GATHER_LEAST, GATHER_BYTES);
    open_name = name->written;
    return 0;
}

void output_run_start() { received.clear(); }

uint8_t* output_block_space() { return is_open ? gathered + gathered_length : block_buffer; }

int output_write_block(int32_t length) {
    if (!is_open || length < 0 || length > GATHER_BYTES - gathered_length) return -1;
    if (write_failure != 0) return write_failure;
    gathered_length += length;
    // A block more than GATHER_TIME after the last write goes at once, so a
    // slow line's blocks go one by one.
    if (gathered_length + MAX_BLOCK_SIZE > gather_limit || timer_expired(written_until)) return write_gathered();
    return 0;
}

int output_flush() {
    if (!is_open) return 0;
    return write_gathered();
}

int32_t output_length() {
    if (!is_open) return 0;
    int32_t position = 0;
    // Writes only ever go to the end, so moving there changes nothing.
    if (file_seek(output_handle, 2, 0, &position) != 0) return 0;
    return position + gathered_length;
}

void output_finish(uint16_t date, uint16_t time) {
    if (!is_open) return;
    write_gathered();  // before the date, which a write would change
    if (date != 0) file_set_time(output_handle, date, time);
    FileIdentity id;
    if (file_identity(output_handle, &id) == 0) received.insert({id.device, id.inode});
    output_close();
}

void output_close() {
    if (!is_open) return;
    write_gathered();
    write_failure = 0;
    file_close(output_handle);
    is_open = false;
    output_handle = -1;
}

void output_discard() {
    if (!is_open) return;
    gathered_length = 0;
    output_close();
    file_delete(open_name.c_str());
}

bool output_open() { return is_open; }

void batch_cleanup() { file_delete(BATCH_LEFTOVER); }
