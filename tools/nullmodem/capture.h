#pragma once
// Writes the capture file: both directions with timestamps, one record per
// line. The format is described in the --help text (options.cpp); dump.cpp
// reads it back.
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Capture {
    FILE* file = nullptr;    // nullptr: no capture
    int64_t flushed_us = 0;  // time of the last flush
};

// Creates the file and writes its first line. Returns 0, or -1 with errno.
int capture_open(Capture* capture, const char* path, int64_t rate);

// A record of bytes: kind 'D' delivered data, 'N' noise, 'X' dropped.
void capture_bytes(Capture* capture, int64_t now_us, int direction, char kind, const uint8_t* bytes, size_t count);

// An event record ("a-open", "hangup", ...).
void capture_event(Capture* capture, int64_t now_us, const char* word);

// Flushes when a tenth of a second has passed since the last flush, so that
// a capture of a killed run is nearly complete.
void capture_tick(Capture* capture, int64_t now_us);

void capture_close(Capture* capture);
