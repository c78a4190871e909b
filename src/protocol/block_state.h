#pragma once
// Block bookkeeping of whichever end runs (one direction per process).
// Block numbers are 32-bit: only the low 8 bits travel on the wire.
#include <cstdint>

#include "protocol/wire.h"

extern int32_t file_block_size;  // the file's block size
extern int32_t block_size;       // payload length of the next data frame
extern int32_t bytes_before;     // bytes in the blocks before the current one
extern uint8_t block_buffer[MAX_BLOCK_SIZE];
