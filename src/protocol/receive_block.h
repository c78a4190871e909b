#pragma once
// Receiver block reception, failure handling and resynchronisation.
#include <cstdint>

// Receiver state of the current file, shared by the frame loop and the
// failure handling.
extern int32_t expected_block;
extern int32_t error_count;

enum class BlockKind { header, data };

// Takes the payload (46 bytes for a header, block_size for data) into
// destination and tests its check. 1 accepted, 0 failed.
int receive_block(uint8_t* destination, BlockKind kind);
// ACK (kind 1) or "C" (kind 0), n, complement of n (low bytes).
void answer_block(int kind, int32_t n);
// Counts the failure (ending the process after too many), asks for
// expected_block again and resynchronises.
void block_failure();
// Repeats the ResendRequest for n until the RecoveryCall, then sends the
// ReadySignal once the line is quiet (DTR dropped after 30 s).
void resync(int32_t n);
