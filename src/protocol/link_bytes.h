#pragma once
// Single protocol bytes with carrier watch and time-out.
#include <cstdint>

// Carrier present on com_port.
bool carrier_present();

// For a wait for room in the transmit ring that began at `since` (a
// start_timer(0) reading): true once it has lasted TX_STALL_LIMIT (or the
// carrier is lost). The line is then given up ("Line stalled",
// port_give_up): from then on it reads as carrier lost, so every loop ends
// as on a hang-up.
bool transmit_stalled(int32_t since);

// Queues one byte, waiting (asleep) while the transmit ring is full and the
// carrier is up, at most TX_STALL_LIMIT. Returns the free space left, or the
// modem_status byte (bit 7 clear) when the carrier is lost and nothing was
// queued.
int send_byte(uint8_t byte);

// One byte within `seconds` (0: a poll). 0..255, or -1 for time-out or
// carrier lost. A byte already waiting is returned even after carrier loss.
int16_t receive_byte(int seconds);
// The same within `hundredths`.
int16_t receive_byte_within(int32_t hundredths);

// Bytes read once and given back, to be read again ahead of the line's:
// a frame that fails its check may hide the start of the real one. Used by
// the receiver's hunt; receive_byte and the payload read take them first.
void link_unread(const uint8_t* bytes, int count);
// Takes up to `maximum` given-back bytes into `destination`; how many.
int link_take_unread(uint8_t* destination, int maximum);
int link_unread_count();
// Forgets the given-back bytes (with a flush of the receive ring).
void link_forget_unread();

// Bytes receive_byte has returned since the start of the run: a peer that
// is still there moves it.
int64_t received_byte_count();

// The low 8 bits of a receive_byte result: a time-out reads as 0xFF.
inline uint8_t low_byte(int16_t got) { return uint8_t(got & 0xFF); }

// Sends several bytes with send_byte.
void send_bytes(const uint8_t* bytes, int count);
