#pragma once
// The receiving end.
#include <cstdint>

enum class Received {
    file,        // a file arrived whole; the next may follow
    batch_over,  // the sender ended the batch
    stopped,     // the transfer failed or was abandoned: exit_status is 1
};

// Takes one file, or the end of the batch.
Received receive_file();
// A new run: nothing received yet (the wait for the first HAIL is shown at
// once).
void receiver_begin_run();

// ENQ, CAN, 20 times over.
void send_abort();
