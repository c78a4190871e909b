#pragma once
// Sending one BlockFrame.
#include <cstdint>

// Sends SOH, number, complement, the payload (46 bytes for block 0, else
// block_size) and its block check. Abandons the frame without its check when
// a "C" waits while the payload is fed into a full transmit ring ("Possible
// Rcv Error", transmit ring discarded), or when the carrier is lost.
void send_frame(const uint8_t* payload, int32_t block_number);

// Sends the SizeNotice for a payload of `length` bytes.
void send_size_notice(int32_t length);

// Bytes Count on the sending side: of the first `handed` bytes of the file,
// given to the port so far, what the line has carried (the port's queue
// taken off). At most ten times a second unless `now`.
void show_carried_count(int32_t handed, bool now = false);
