/*
 * Packs a file header into its 46 wire bytes and back, and works out how a file is cut into
 * blocks. Encoder and decoder repeat the same fixed offsets, so moving a field in one means moving
 * it in the other. count_blocks takes the size that fit_block_size gives.
 */
#include "protocol/wire.h"

#include <cstring>

namespace {
void put16(uint8_t* at, uint16_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}
uint16_t get16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }
}  // namespace

void header_encode(const FileHeader& header, uint8_t out[HEADER_SIZE]) {
    // Zeroes first, so the unused tail of a short name and its terminator at byte 24 need no write
    // of their own.
    std::memset(out, 0, HEADER_SIZE);
    const uint32_t length = uint32_t(header.file_length);
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(length >> (8 * i));
    put16(out + 4, header.file_date);
    put16(out + 6, header.file_time);
    // The name field keeps its terminating zero: at most 16 characters.
    std::memcpy(out + 8, header.file_name, strnlen(header.file_name, 16));
    std::memcpy(out + 25, header.sender_id, sizeof header.sender_id);
    put16(out + 44, header.data_block_size);
}

void header_decode(const uint8_t in[HEADER_SIZE], FileHeader* header) {
    *header = FileHeader{};
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= uint32_t(in[i]) << (8 * i);
    header->file_length = int32_t(length);
    header->file_date = get16(in + 4);
    header->file_time = get16(in + 6);
    std::memcpy(header->file_name, in + 8, 17);
    header->file_name[16] = 0;  // used up to the first zero, never past the field
    std::memcpy(header->sender_id, in + 25, 19);
    header->sender_id[18] = 0;
    header->data_block_size = get16(in + 44);
}

int32_t fit_block_size(int32_t file_length, bool arq) {
    if (arq) return file_length < ARQ_BLOCK_SIZE ? file_length : ARQ_BLOCK_SIZE;
    // 2048 bytes go as one block of 2048; 2049 bytes go in blocks of 512, five in all.
    return file_length <= CRC_SINGLE_BLOCK_LIMIT ? file_length : CRC_BLOCK_SIZE;
}

int32_t count_blocks(int32_t file_length, int32_t block_size) {
    // An empty file, fitted to block size 0, still counts as one block and never reaches the
    // division.
    if (file_length <= block_size || block_size <= 0) return 1;
    return file_length / block_size + (file_length % block_size != 0 ? 1 : 0);
}
