#pragma once
// A receiving end for scripted-line tests of the sender. It reads what the
// sender puts on the line into events (receiver_peer_stream.h), offers each
// to the test's script, and answers whatever the script leaves alone as a
// well-behaved receiver would:
//   HAIL                   -> "C", 0x00, 0xFF (start the file)
//   header frame           -> counts the file's blocks
//   data frame, in order   -> counts it as received
//   EOT, all blocks in     -> CompletionAck for the block after the last
//   EOT, no file going     -> ACK, 0x00, 0xFF (the end of the batch)
//   RecoveryCall           -> ReadySignal after `ready_delay`
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/common/receiver_peer_stream.h"
#include "support/scripted/scripted_line.h"

struct ReceiverPeer {
    SenderStream stream;
    std::vector<SenderEvent> events;  // everything seen, in order
    // Called for every event before the default answer; returns true when
    // it has dealt with the event (no default answer then).
    std::function<bool(ReceiverPeer&, const SenderEvent&)> script;
    bool answer = true;        // give the default answers
    int32_t ready_delay = 10;  // hundredths before a ReadySignal

    // Receiving state of the default answers.
    bool in_file = false;
    int32_t block_count = 0;
    int32_t received = 0;  // data blocks taken in order
    int32_t files_completed = 0;

    // Sends to the sender, now or later.
    void reply(const std::vector<uint8_t>& bytes);
    void reply_after(int32_t hundredths, const std::vector<uint8_t>& bytes);

    // Events of one kind; the data frames (not headers) only.
    std::vector<SenderEvent> of_kind(SenderEvent::Kind kind) const;
    std::vector<SenderEvent> data_frames() const;
    int count(SenderEvent::Kind kind) const;
    // The EOTs that followed a data frame: not the repeats of an EOT left
    // unanswered, nor the one ahead of a RecoveryCall.
    std::vector<SenderEvent> eots_after_frames() const;
    // "HAIL frame0 SizeNotice(1) frame5/1 EOT ..." for failure messages.
    std::string summary() const;
};

// Plays `peer` on the scripted line (its peer callback).
void receiver_peer_attach(ReceiverPeer& peer);
