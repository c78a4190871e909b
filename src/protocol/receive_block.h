#pragma once
// Receiver block reception, failure handling and resynchronisation.
#include <cstdint>

#include "protocol/reception.h"

enum class BlockKind { header, data };

// What receive_block took from the line, so that a frame that failed can be
// given back to the hunt (link_unread): the payload bytes are in the
// destination.
struct BlockRead {
    int32_t taken = 0;  // payload bytes
    uint8_t check[2] = {};
    int check_taken = 0;
};

constexpr int BLOCK_ESCAPE = -1;  // receive_block: the operator pressed Esc

// Takes the payload (46 bytes for a header, block_size for data) into
// destination, given-back bytes first, and tests its check. 1 accepted, 0
// failed, BLOCK_ESCAPE when Esc was pressed while the payload was awaited
// (the keyboard is looked at every half second of waiting). `until`: a
// deadline of the caller's beyond which it waits for no byte (0: none).
int receive_block(uint8_t* destination, BlockKind kind, BlockRead* read = nullptr, int32_t until = 0);

// True when the operator has pressed Esc (every other key is dropped).
// `streaming`: bytes are coming in, so the keyboard is looked at once a
// half second at most.
bool escape_pressed(bool streaming = false);

// ACK (CompletionAck) or "C" (ResendRequest), then n and its complement
// (low bytes).
enum class Answer { completion, resend };
void answer_block(Answer kind, int32_t n);
// The same answer once more, where one like it went before: queued only
// once the line has carried everything queued before it. A peer that reads
// nothing then never holds the wait it comes in, nor the close after it,
// with answers that cannot leave (the one before still waits to go, and
// says what the repeat would).
void answer_again(Answer kind, int32_t n);

enum class FailureResult {
    resumed,        // the sender has been brought back into step (or the carrier is gone)
    file_complete,  // the sender's EOT came during the recovery: every block is in
    given_up,       // too many failures, or a sender that never answered
    write_failed,   // the blocks accepted so far could not all be written
};
// Counts the failure, writes out the blocks accepted so far, asks for
// expected_block again and resynchronises.
// On given_up the status line says why; the caller ends the transfer.
FailureResult block_failure(Reception& r);

enum class SyncResult { ready, dtr_dropped, carrier_lost, no_answer };
// Repeats the ResendRequest for n until the RecoveryCall (found at any byte
// offset), then sends the ReadySignal once the line is quiet (DTR dropped
// after 30 s). no_answer: no RecoveryCall, and 60 s without a byte from the
// sender (or 3 minutes in all, whatever comes: the sender is not
// answering). With watch_eot, an
// EOT that arrives ahead of the RecoveryCall sets *eot_seen.
SyncResult resync(int32_t n, bool watch_eot, bool* eot_seen);
