#pragma once
// File and directory services over POSIX calls. Every operation returns 0 on
// success or a non-zero error code (the errno value; 99 when the system gave
// none); arguments that are range-checked give -1 without a system call.
// Out-values are written only on success.
#include <cstdint>
#include <string>

using FileHandle = int;

// Packed FAT date and time, as carried on the wire.
//   date = (year - 1980) << 9 | month << 5 | day
//   time = hours << 11 | minutes << 5 | seconds / 2
struct PackedTime {
    uint16_t date = 0;
    uint16_t time = 0;
};

// Local time_t -> packed form; before 1980 gives 1980-01-01 00:00:00,
// after 2107 the last representable moment (2107-12-31 23:59:58).
PackedTime packed_from_time(int64_t unix_seconds);
// Packed form -> local time_t (seconds even). Fields out of range are
// clamped into range.
int64_t time_from_packed(PackedTime packed);

// Creates the file, or empties an existing one, open for reading and writing
// (mode 0644 before the umask). Only a regular file with no other name is
// emptied and reused; any other entry of that name (a symbolic link, FIFO,
// device, socket, or a file with more hard links) is removed and a new file
// made in its place (O_EXCL, O_NOFOLLOW), so nothing is ever written
// through it. A directory gives EISDIR; a read-only file gives EACCES, also
// for root.
int file_create(const char* path, int attribute, FileHandle* handle);
// mode 0 read, 1 write, 2 read and write; mode outside 0..3 gives -1.
int file_open(const char* path, int mode, FileHandle* handle);
int file_close(FileHandle handle);
// count read is less than asked at the end of the file, 0 at the end.
int file_read(FileHandle handle, int32_t count, void* buffer, int32_t* count_read);
// A full disk shows as a smaller count written (or an error code).
int file_write(FileHandle handle, int32_t count, const void* buffer, int32_t* count_written);
// method 0 start, 1 current, 2 end; outside 0..3 gives -1.
int file_seek(FileHandle handle, int method, int32_t offset, int32_t* new_position);
int file_get_time(FileHandle handle, uint16_t* date, uint16_t* time);
int file_set_time(FileHandle handle, uint16_t date, uint16_t time);
// Size of a regular file named by path (directories are refused). The size
// is 64-bit so that files of 2 GiB and more can be recognised and refused.
int file_size(const char* path, int64_t* size);
// 0 deleted, -1 failed.
int file_delete(const char* path);

// The result of file_append for an entry that is never written through.
constexpr int FILE_NOT_PLAIN = 1000;
// Appends `length` bytes to the file `path` in one write, creating it (mode
// 0666 before the umask) when there is none; opened and closed here. Only a
// regular file with no other name is written: for anything else of that
// name (a symbolic link, dangling or not, a FIFO, device, socket, directory
// or hard-linked file) nothing is followed, opened for long or waited for,
// and the result is FILE_NOT_PLAIN.
int file_append(const char* path, const void* data, int32_t length);

// Which file an entry is, whatever its name.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// Of an open file.
int file_identity(FileHandle handle, FileIdentity* identity);
// Of the entry `path` itself: a symbolic link is not followed.
int file_entry_identity(const char* path, FileIdentity* identity);

// Directory search. The pattern is an optional directory part (up to and
// including the last '/' or '\') followed by a name pattern with '*' and
// '?'; matching is case-sensitive. Entries come in the order the directory
// scan returns them. Mask 0x10 admits directories as well as files.
struct FindRecord {
    void* search = nullptr;    // opaque state between find_first and find_next
    std::string directory;     // directory part of the pattern
    std::string name_pattern;  // name part of the pattern
    uint8_t mask = 0;
    uint8_t attribute = 0;  // 0x10 for a directory
    int64_t size = 0;
    std::string name;  // the entry's real name, no directory part
};
int find_first(const char* pattern, int mask, FindRecord* record);
// 18 when there are no more matches.
int find_next(FindRecord* record);
// Releases the search state early (find_next releases it at the end).
void find_close(FindRecord* record);

// Index of the first occurrence of needle in haystack, or -1; an empty
// needle never matches.
int text_position(const char* needle, const char* haystack);
