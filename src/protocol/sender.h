#pragma once
// The sending end: one file per call.
#include <cstdint>

// Sender state shared with process_replies.
extern int32_t next_block;  // the block to send next; 0 is the header
extern int32_t done_mark;   // last block counted as delivered; -1 at start

// What the receiver has shown of itself in this run, carried from file to
// file by the session.
struct SendRun {
    bool peer_answered = false;  // a receiver has answered a HAIL
};

enum class Sent {
    confirmed,      // the receiver confirmed the whole file
    skipped,        // the file could not be opened (exit_status 1)
    failed,         // a time-out failed the file (exit_status 1); the batch goes on
    carrier_lost,   // the line is gone: the session ends the run
    receiver_gone,  // a receiver that had answered stayed silent for a whole
                    // wait: the batch ends (exit_status 1, status shown)
    receiver_quit,  // the receiver sent the AbortSignal: the batch ends
                    // (exit_status 1, status shown)
};

// Sends one file under the header name `name`. `renamed_from` (optional):
// the file's path, when it goes under a name other than its own; the window
// and the log line say so.
Sent send_file(const char* path, const char* name, SendRun& run, const char* renamed_from = nullptr);

// Reads and acts on every reply already waiting (ResendRequest: recovery;
// CompletionAck: done_mark; the AbortSignal: receiver_gave_up).
void process_replies(int32_t block_count);
// One byte from the receiver (receive_byte), watched for the AbortSignal.
int16_t receive_reply_byte(int seconds);
// After a "C" in the wait for the start signal: false when the two bytes
// after it form a ResendRequest for a block other than 0 (left over from
// the file before), true otherwise.
bool start_signal_follows();
// True once the AbortSignal has been heard since replies_reset().
bool receiver_gave_up();
// While a frame waits for room in the transmit ring: looks for the
// AbortSignal among the bytes waiting in the receive ring, without taking
// any (a reply among them is still process_replies' to read). `looked`:
// how many of them have been looked at before, from the oldest; 0 at the
// start of each wait. True once it has been heard.
bool abort_waiting(int* looked, int* run);
// Forgets what the reply reading holds: at the start of each file.
void replies_reset();
