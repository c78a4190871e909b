// Placeholder until the file services land: every request fails.
#include "system/file.h"

// Stubs that keep no state and ignore their arguments: results are constants and nothing is stored
// through an output pointer, so callers must test the result first.
PackedTime packed_from_time(int64_t) { return {}; }
int64_t time_from_packed(PackedTime) { return 0; }
int file_create(const char*, int, FileHandle*) { return 99; }
int file_open(const char*, int, FileHandle*) { return 99; }
int file_close(FileHandle) { return 99; }
int file_read(FileHandle, int32_t, void*, int32_t*) { return 99; }
int file_write(FileHandle, int32_t, const void*, int32_t*) { return 99; }
int file_seek(FileHandle, int, int32_t, int32_t*) { return 99; }
int file_get_time(FileHandle, uint16_t*, uint16_t*) { return 99; }
int file_set_time(FileHandle, uint16_t, uint16_t) { return 99; }
int file_size(const char*, int64_t*) { return 99; }
// Fails with -1, not the 99 of its neighbours.
int file_delete(const char*) { return -1; }
// Same result as find_next, with the record left unfilled.
int find_first(const char*, int, FindRecord*) { return 18; }
int find_next(FindRecord*) { return 18; }
void find_close(FindRecord*) {}
int text_position(const char*, const char*) { return -1; }
