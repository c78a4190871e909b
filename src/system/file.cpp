// File and directory services on POSIX calls.
#include "system/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "system/io.h"

namespace {

constexpr int NO_MORE_FILES = 18;
constexpr int NO_CODE = 99;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

int error_code() { return errno != 0 ? errno : NO_CODE; }

constexpr PackedTime FIRST_MOMENT{uint16_t(0 << 9 | 1 << 5 | 1), 0};
constexpr PackedTime LAST_MOMENT{uint16_t(127 << 9 | 12 << 5 | 31), uint16_t(23 << 11 | 59 << 5 | 29)};

int clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

int days_in_month(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// '*' any run of characters (none included), '?' exactly one character (one
// UTF-8 sequence), anything else itself; case-sensitive.
bool wild_match(const char* pattern, const char* name) {
    const char* star = nullptr;  // last '*' seen, to back-track to
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?') {
            ++pattern;
            ++name;
            while ((uint8_t(*name) & 0xC0) == 0x80) ++name;
        } else if (*pattern != '\0' && *pattern == *name) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// Opens the regular file `path` (seen as `seen` a moment ago) and empties
// it. EAGAIN when the entry changed in between and is no longer that one
// file: the caller replaces it instead.
int reuse_regular(const char* path, const struct stat& seen, FileHandle* handle) {
    errno = 0;
    // Non-blocking, so that a FIFO swapped in meanwhile cannot hang the open.
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ELOOP || errno == ENXIO ? EAGAIN : error_code();
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_ino != seen.st_ino ||
        st.st_dev != seen.st_dev || flags < 0) {
        close(fd);
        return EAGAIN;
    }
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
        const int code = error_code();
        close(fd);
        return code;
    }
    *handle = fd;
    return 0;
}

void close_search(FindRecord* record) {
    if (record->search) closedir(static_cast<DIR*>(record->search));
    record->search = nullptr;
}

}  // namespace

PackedTime packed_from_time(int64_t unix_seconds) {
    const time_t t = time_t(unix_seconds);
    tm local{};
    if (int64_t(t) != unix_seconds || !localtime_r(&t, &local)) return unix_seconds < 0 ? FIRST_MOMENT : LAST_MOMENT;
    const int year = local.tm_year + 1900;
    if (year < 1980) return FIRST_MOMENT;
    if (year > 2107) return LAST_MOMENT;
    PackedTime packed;
    packed.date = uint16_t((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    // A leap second (60) is kept inside the field's range.
    packed.time = uint16_t(local.tm_hour << 11 | local.tm_min << 5 | clamp(local.tm_sec, 0, 59) / 2);
    return packed;
}

int64_t time_from_packed(PackedTime packed) {
    tm local{};
    const int year = 1980 + (packed.date >> 9);
    const int month = clamp((packed.date >> 5) & 0x0F, 1, 12);
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = clamp(packed.date & 0x1F, 1, days_in_month(year, month));
    local.tm_hour = clamp(packed.time >> 11, 0, 23);
    local.tm_min = clamp((packed.time >> 5) & 0x3F, 0, 59);
    local.tm_sec = clamp(packed.time & 0x1F, 0, 29) * 2;
    local.tm_isdst = -1;  // whichever holds on that day
    return int64_t(mktime(&local));
}

int file_create(const char* path, int attribute, FileHandle* handle) {
    const mode_t mode = (attribute & 0x01) ? 0444 : 0644;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        errno = 0;
        if (lstat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode)) return EISDIR;
            if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
                // A read-only file is not created over, whoever runs this.
                if ((st.st_mode & 0222) == 0) return EACCES;
                const int code = reuse_regular(path, st, handle);
                if (code != EAGAIN) return code;
            }
            // A link, FIFO, device, socket or a file with other names: the
            // name gets a new file and what it pointed to is never written.
            if (unlink(path) != 0 && errno != ENOENT) return error_code();
        } else if (errno != ENOENT) {
            return error_code();
        }
        errno = 0;
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            *handle = fd;
            return 0;
        }
        if (errno != EEXIST) return error_code();
        // Someone made the name meanwhile: look again.
    }
    return EEXIST;
}

int file_open(const char* path, int mode, FileHandle* handle) {
    if (mode < 0 || mode > 3) return -1;
    if (mode == 3) return EINVAL;
    static const int access[3] = {O_RDONLY, O_WRONLY, O_RDWR};
    // Non-blocking only for the open itself, so that a FIFO without a writer
    // cannot hang it.
    errno = 0;
    const int fd = open(path, access[mode] | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return error_code();
    struct stat st {};
    int code = 0;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        code = error_code();
    else if (S_ISDIR(st.st_mode))
        code = EISDIR;  // a directory is not a file to read
    if (code != 0) {
        close(fd);
        return code;
    }
    *handle = fd;
    return 0;
}

int file_close(FileHandle handle) {
    errno = 0;
    // After EINTR the descriptor is closed all the same on Linux.
    if (close(handle) != 0 && errno != EINTR) return error_code();
    return 0;
}

int file_read(FileHandle handle, int32_t count, void* buffer, int32_t* count_read) {
    if (count < 0) return -1;
    int32_t done = 0;
    while (done < count) {
        errno = 0;
        const ssize_t n = io_read(handle, static_cast<char*>(buffer) + done, size_t(count - done));
        if (n < 0) return error_code();
        if (n == 0) break;
        done += int32_t(n);
    }
    *count_read = done;
    return 0;
}

int file_write(FileHandle handle, int32_t count, const void* buffer, int32_t* count_written) {
    if (count < 0) return -1;
    int32_t done = 0;
    while (done < count) {
        errno = 0;
        const ssize_t n = io_write_some(handle, static_cast<const char*>(buffer) + done, size_t(count - done));
        if (n > 0) {
            done += int32_t(n);
            continue;
        }
        // No room left: as on a full disk, only the count tells.
        if (n == 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;
        return error_code();
    }
    *count_written = done;
    return 0;
}

int file_seek(FileHandle handle, int method, int32_t offset, int32_t* new_position) {
    if (method < 0 || method > 3) return -1;
    if (method == 3) return EINVAL;
    static const int whence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    errno = 0;
    const off_t at = lseek(handle, off_t(offset), whence[method]);
    if (at < 0) return error_code();
    if (at > INT32_MAX) return EOVERFLOW;
    *new_position = int32_t(at);
    return 0;
}

int file_get_time(FileHandle handle, uint16_t* date, uint16_t* time) {
    struct stat st {};
    errno = 0;
    if (fstat(handle, &st) != 0) return error_code();
    const PackedTime packed = packed_from_time(int64_t(st.st_mtim.tv_sec));
    *date = packed.date;
    *time = packed.time;
    return 0;
}

int file_set_time(FileHandle handle, uint16_t date, uint16_t time) {
    const timespec stamp{time_t(time_from_packed(PackedTime{date, time})), 0};
    const timespec times[2] = {stamp, stamp};
    errno = 0;
    if (futimens(handle, times) != 0) return error_code();
    return 0;
}

int file_size(const char* path, int64_t* size) {
    struct stat st {};
    errno = 0;
    if (stat(path, &st) != 0) return error_code();
    if (S_ISDIR(st.st_mode)) return EISDIR;
    *size = int64_t(st.st_size);
    return 0;
}

int file_delete(const char* path) { return unlink(path) == 0 ? 0 : -1; }

int file_append(const char* path, const void* data, int32_t length) {
    if (length < 0) return -1;
    // Looked at first, so that a FIFO or device is never even opened (an open
    // can raise a modem line or rewind a tape); the checks after the open
    // catch an entry swapped in meanwhile.
    struct stat st {};
    errno = 0;
    if (lstat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return FILE_NOT_PLAIN;
    } else if (errno != ENOENT) {
        return error_code();
    }
    errno = 0;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return errno == ELOOP || errno == ENXIO ? FILE_NOT_PLAIN : error_code();
    int code = 0;
    const int flags = fcntl(fd, F_GETFL);
    const bool seen = fstat(fd, &st) == 0 && flags >= 0;
    if (seen && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        code = FILE_NOT_PLAIN;  // swapped in since the look
    } else if (!seen || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        code = error_code();
    } else {
        int32_t written = 0;
        code = file_write(fd, length, data, &written);
        if (code == 0 && written != length) code = ENOSPC;
    }
    errno = 0;
    if (close(fd) != 0 && errno != EINTR && code == 0) code = error_code();
    return code;
}

int file_identity(FileHandle handle, FileIdentity* identity) {
    struct stat st {};
    errno = 0;
    if (fstat(handle, &st) != 0) return error_code();
    *identity = FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return 0;
}

int file_entry_identity(const char* path, FileIdentity* identity) {
    struct stat st {};
    errno = 0;
    if (lstat(path, &st) != 0) return error_code();
    *identity = FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return 0;
}

const char* file_error_text(int code) { return code > 0 && code != NO_CODE ? std::strerror(code) : "failed"; }

int find_first(const char* pattern, int mask, FindRecord* record) {
    close_search(record);
    const char* name_part = pattern;
    for (const char* at = pattern; *at; ++at)
        if (*at == '/' || *at == '\\') name_part = at + 1;
    record->directory.assign(pattern, size_t(name_part - pattern));
    record->name_pattern = name_part;
    record->mask = uint8_t(mask);
    // A backslash separates directories as well as a slash.
    std::string scan = record->directory;
    for (char& c : scan)
        if (c == '\\') c = '/';
    if (scan.empty()) scan.assign(1, '.');
    errno = 0;
    DIR* dir = opendir(scan.c_str());
    if (!dir) return error_code();
    record->search = dir;
    return find_next(record);
}

int find_next(FindRecord* record) {
    DIR* dir = static_cast<DIR*>(record->search);
    if (!dir) return NO_MORE_FILES;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            close_search(record);
            return NO_MORE_FILES;
        }
        if (!wild_match(record->name_pattern.c_str(), entry->d_name)) continue;
        // Only files and, when asked for, directories; a link counts as what
        // it points to, and a dangling one as nothing.
        struct stat st {};
        if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) continue;
        const bool directory = S_ISDIR(st.st_mode);
        if (directory ? !(record->mask & ATTR_DIRECTORY) : !S_ISREG(st.st_mode)) continue;
        record->attribute = directory ? ATTR_DIRECTORY : ATTR_ARCHIVE;
        record->size = directory ? 0 : int64_t(st.st_size);
        record->name = entry->d_name;
        return 0;
    }
}

void find_close(FindRecord* record) { close_search(record); }

int text_position(const char* needle, const char* haystack) {
    if (!needle || !haystack || *needle == '\0') return -1;
    const char* found = std::strstr(haystack, needle);
    return found ? int(found - haystack) : -1;
}
