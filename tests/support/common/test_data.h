#pragma once
// Test data and file helpers shared by the test binaries.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Pseudo-random bytes, the same for the same seed.
std::vector<uint8_t> pattern(size_t length, uint32_t seed);
// Bytes that never look like a frame start, a SizeNotice or EOT.
std::vector<uint8_t> letters(size_t length);
// Bytes made of the line's own byte groups (frame starts, SizeNotices, EOT,
// RecoveryCalls, ResendRequests, HAIL, BatchEnds, AbortSignal pairs, 0xFF
// runs, replies), each behind 0 to 3 random bytes so that they fall at every
// alignment, the same for the same seed. tools/soak/soak.py makes the same
// bytes (protocol_like there).
std::vector<uint8_t> protocol_like(size_t length, uint32_t seed);
// A file's bytes (empty when it cannot be read).
std::vector<uint8_t> read_file(const std::filesystem::path& path);
// A file's bytes as text (empty when it cannot be read).
std::string read_text(const std::filesystem::path& path);
// Writes `size` bytes of pattern(size, seed) to a new file.
void write_pattern_file(const std::filesystem::path& path, size_t size, uint32_t seed);
// Writes `size` bytes of protocol_like(size, seed) to a new file.
void write_protocol_like_file(const std::filesystem::path& path, size_t size, uint32_t seed);
// A text file's lines.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// The names in a directory, sorted.
std::vector<std::string> entries_of(const std::filesystem::path& dir);
// Modification time in seconds; -1 when there is no such file.
int64_t mtime_of(const std::filesystem::path& path);
// The AbortSignal's 40 bytes.
std::vector<uint8_t> abort_signal_bytes();
