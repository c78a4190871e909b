#pragma once
// The fuzzers' own directory: every run takes place in <tmp>/pcord-fuzz-*/work,
// with a marker file beside "work" to show that nothing outside was touched.
// Between runs the current directory is the one the fuzzer started in, where
// libFuzzer reads and writes its corpus.
#include <string>

// Once, from LLVMFuzzerInitialize: creates the directory, and makes a crash
// artifact land where the fuzzer started rather than in "work" (an
// -artifact_prefix of the start directory unless one is given).
void fuzz_dir_create(int* argc, char*** argv);

// Moves into "work" for a run.
void fuzz_dir_enter();

// After a run: empty when the run stayed inside (still in "work", beside it
// only the marker, unchanged, and in "work" only regular files), else what
// went wrong. Empties "work" and moves back either way.
std::string fuzz_dir_check_and_leave();
