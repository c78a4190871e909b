#pragma once
// CRC-16/XMODEM over a frame's payload: polynomial 0x1021, initial 0, not
// reflected, no final xor. Sent high byte first. 0 for an empty payload.
#include <cstddef>
#include <cstdint>

uint16_t block_check(const uint8_t* payload, size_t length);
