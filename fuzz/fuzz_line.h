#pragma once
// A fuzz input as what the other end puts on the scripted line.
//
// The first byte sets the line: bits 0-1 the line speed (2400, 1200, 9600,
// 19200 bit/s), bit 2 delivers each chunk whole at once rather than at the
// line's rate, bit 3 hangs the line up one second after the last byte;
// bits 4-7 are the target's own. Then chunks, to the end of the input: a
// gap byte, two length bytes (high first) and that many bytes (fewer when
// the input ends first). A chunk starts to arrive `gap` after the one
// before it has arrived: a gap below 128 is in hundredths of a second, from
// 128 up in half seconds ((gap - 127) x 50 hundredths).
#include <cstddef>
#include <cstdint>
#include <vector>

struct FuzzLine {
    int16_t line_speed = 2400;
    bool at_once = false;
    bool hang_up = false;
    uint8_t own_bits = 0;  // bits 4-7 of the first byte, shifted down
};

struct FuzzChunk {
    int32_t gap = 0;  // hundredths
    std::vector<uint8_t> bytes;
};

FuzzLine fuzz_line_settings(uint8_t first_byte);
std::vector<FuzzChunk> fuzz_chunks(const uint8_t* data, size_t size);

// A fresh scripted line and clock, com_port opened at the line's speed and
// exit_status 0; then every chunk scheduled. What the program sends drains
// at the line's rate with `paced_output`, else at once. Returns the clock
// reading at which the last byte arrives.
int32_t fuzz_line_open(const FuzzLine& line, const std::vector<FuzzChunk>& chunks, bool paced_output);

// Writes chunks in the input form (for the seed corpus).
void fuzz_chunk_append(std::vector<uint8_t>& input, int32_t gap, const std::vector<uint8_t>& bytes);
