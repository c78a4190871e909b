/*
 * Appends one line per record to a text file that dump.cpp reads back. capture_open must come
 * first, as it sets the file pointer and writes the format line; while that pointer is null the
 * recording calls do nothing.
 */
#include "capture.h"

#include "options.h"

int capture_open(Capture* capture, const char* path, int64_t rate) {
    capture->file = std::fopen(path, "w");
    if (!capture->file) return -1;
    std::fprintf(capture->file, "nullmodem-capture 1 rate=%lld\n", (long long)rate);
    return 0;
}

namespace {
void put_time(FILE* file, int64_t us) {
    // Pads the fraction to six digits: 1050000 gives "1.050000". The reader in dump.cpp rejects a
    // time with any other number of fraction digits.
    std::fprintf(file, "%lld.%06lld ", (long long)(us / 1000000), (long long)(us % 1000000));
}
}  // namespace

void capture_bytes(Capture* capture, int64_t now_us, int direction, char kind, const uint8_t* bytes, size_t count) {
    if (!capture->file || count == 0) return;
    static const char digits[] = "0123456789abcdef";
    put_time(capture->file, now_us);
    std::fputs(direction == DIR_AB ? "ab " : "ba ", capture->file);
    std::fputc(kind, capture->file);
    std::fputc(' ', capture->file);
    for (size_t i = 0; i < count; ++i) {
        std::fputc(digits[bytes[i] >> 4], capture->file);
        std::fputc(digits[bytes[i] & 15], capture->file);
    }
    std::fputc('\n', capture->file);
}

void capture_event(Capture* capture, int64_t now_us, const char* word) {
    if (!capture->file) return;
    put_time(capture->file, now_us);
    std::fprintf(capture->file, "ev %s\n", word);
}

void capture_tick(Capture* capture, int64_t now_us) {
    if (!capture->file || now_us - capture->flushed_us < 100000) return;
    std::fflush(capture->file);
    capture->flushed_us = now_us;
}

void capture_close(Capture* capture) {
    if (!capture->file) return;
    std::fclose(capture->file);
    // Cleared so that a second close or a late record does nothing instead of using a closed FILE.
    capture->file = nullptr;
}
