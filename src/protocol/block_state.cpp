/*
 * Holds the single copy of the block state shared by sending and receiving.
 */
#include "protocol/block_state.h"

int32_t file_block_size = CRC_BLOCK_SIZE;
int32_t block_size = CRC_BLOCK_SIZE;
int32_t bytes_before = 0;
uint8_t block_buffer[MAX_BLOCK_SIZE];
