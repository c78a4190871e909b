#pragma once
// The receiving end.
#include <cstdint>

// Takes one file. 1 when received completely, 0 when the batch ended or the
// transfer failed. Operator abort and too many errors end the process.
int receive_file();

// ENQ, CAN, 20 times over.
void send_abort();
