#pragma once
// Bytes a sender puts on the line, built with the real header encoder and
// block check: for tests that play the sending end.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire.h"

struct PeerFile {
    std::string name;  // the header's file_name
    std::vector<uint8_t> data;
    uint16_t date = 0;
    uint16_t time = 0;
};

// Frame bytes: SOH, number, complement, payload, check high, check low.
std::vector<uint8_t> frame_bytes(int32_t block, const uint8_t* payload, size_t length);
inline std::vector<uint8_t> frame_bytes(int32_t block, const std::vector<uint8_t>& payload) {
    return frame_bytes(block, payload.data(), payload.size());
}
// The header frame (block 0) of a header.
std::vector<uint8_t> header_frame(const FileHeader& header);
// STX, ENQ, HAIL, length high, length low.
std::vector<uint8_t> size_notice_bytes(int32_t length);
// The header a sender in the mode builds for the file.
FileHeader peer_header(const PeerFile& file, bool arq);
// Number of data blocks of the file in the mode.
int32_t peer_blocks(const PeerFile& file, bool arq);
// One transmission of `block` (0: the header), a SizeNotice ahead of a
// short data block.
std::vector<uint8_t> peer_transmission(const PeerFile& file, bool arq, int32_t block);
// Spoils a frame's block check (its last byte).
inline void break_frame_check(std::vector<uint8_t>& bytes) { bytes.back() ^= 0x5A; }
