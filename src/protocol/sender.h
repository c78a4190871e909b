#pragma once
// The sending end: one file per call.
#include <cstdint>

// Sender state shared with process_replies.
extern int32_t next_block;   // the block to send next; 0 is the header
extern int32_t done_mark;    // last block counted as delivered; -1 at start

// Sends one file. 1 when sent completely, or skipped because it could not be
// opened (exit_status set to 1); 0 when the transfer failed or the carrier
// was lost. `completed` (optional) is set true only when the receiver
// confirmed the file.
int send_file(const char* path, const char* name, bool* completed);

// Reads and acts on every reply already waiting (ResendRequest: recovery;
// CompletionAck: done_mark).
void process_replies(int32_t block_count);
