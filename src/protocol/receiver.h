#pragma once
// The receiving end.
#include <cstdint>

enum class Received {
    file,        // a file arrived whole; the next may follow
    batch_over,  // the sender ended the batch
    stopped,     // the transfer failed or was abandoned: exit_status is 1
};

struct ReceiveRun;

// Takes one file, or the end of the batch. `run` carries what one file
// leaves for the next (a session passes the same one every call).
Received receive_file(ReceiveRun* run = nullptr);

// ENQ, CAN, 20 times over.
void send_abort();
// The same when the run is being ended by a signal: the line reads as lost
// by then, so the AbortSignal goes straight to the line (port_send_last),
// and the sender stops instead of streaming to nobody.
void send_abort_at_termination();
