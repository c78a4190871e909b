#pragma once
// Reads a capture file (format: see the --help text) and prints it in time
// order as frames and control bytes in hex, each direction decoded as its
// receiver saw it: data and noise together; dropped bytes shown apart.
#include <cstdio>

// Returns 0, or 1 when the file cannot be read or is not a capture.
int dump_capture(const char* path, FILE* out);
