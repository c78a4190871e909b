/*
 * Builds the bytes a sender puts on the line, for tests that play the sending end.
 * peer_transmission turns a file and a block number into a header frame or a data frame, with a
 * SizeNotice before it when the block is short. The header, the block count and the data offsets
 * all take their block size from fit_block_size, so a test must pass the same `arq` throughout for
 * them to agree.
 */
#include "support/common/sender_peer_frames.h"

#include <algorithm>
#include <cstring>

#include "protocol/block_check.h"

// Five bytes surround the payload: SOH, number and complement before it, the check after it, high
// byte first. The check covers the payload alone. Numbers wrap, so block 256 goes out as 0 with
// complement 0xFF.
std::vector<uint8_t> frame_bytes(int32_t block, const uint8_t* payload, size_t length) {
    const uint8_t number = uint8_t(block & 0xFF);
    const uint16_t check = block_check(payload, length);
    std::vector<uint8_t> bytes(length + 5);
    bytes[0] = SOH;
    bytes[1] = number;
    bytes[2] = uint8_t(0xFF - number);
    if (length > 0) std::memcpy(bytes.data() + 3, payload, length);
    bytes[length + 3] = uint8_t(check >> 8);
    bytes[length + 4] = uint8_t(check & 0xFF);
    return bytes;
}

std::vector<uint8_t> header_frame(const FileHeader& header) {
    uint8_t payload[HEADER_SIZE];
    header_encode(header, payload);
    return frame_bytes(0, payload, HEADER_SIZE);
}

// The length goes high byte first: 300 becomes 0x01, 0x2C.
std::vector<uint8_t> size_notice_bytes(int32_t length) {
    return {SizeNoticeLead[0], SizeNoticeLead[1], SizeNoticeLead[2], uint8_t((length >> 8) & 0xFF),
            uint8_t(length & 0xFF)};
}

FileHeader peer_header(const PeerFile& file, bool arq) {
    FileHeader header;
    header.file_length = int32_t(file.data.size());
    header.file_date = file.date;
    header.file_time = file.time;
    // Shorter names are padded with zeros to 16 bytes; one of 16 or more gets no terminating zero.
    std::strncpy(header.file_name, file.name.c_str(), 16);
    std::memcpy(header.sender_id, SENDER_ID, sizeof SENDER_ID);
    header.data_block_size = uint16_t(fit_block_size(header.file_length, arq));
    return header;
}

int32_t peer_blocks(const PeerFile& file, bool arq) {
    const int32_t length = int32_t(file.data.size());
    return count_blocks(length, fit_block_size(length, arq));
}

std::vector<uint8_t> peer_transmission(const PeerFile& file, bool arq, int32_t block) {
    if (block == 0) return header_frame(peer_header(file, arq));
    const int32_t size = fit_block_size(int32_t(file.data.size()), arq);
    const int32_t offset = (block - 1) * size;
    // With a size of 1024 and a file of 2500 bytes, block 3 starts at 2048 and has 452 bytes, so a
    // notice goes first. The block must lie within the file, or this length turns negative.
    const int32_t length = std::min<int32_t>(size, int32_t(file.data.size()) - offset);
    std::vector<uint8_t> bytes;
    if (length < size) bytes = size_notice_bytes(length);
    const std::vector<uint8_t> frame = frame_bytes(block, file.data.data() + offset, size_t(length));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}
