#pragma once
// The receiver's state for the file being received, shared by the frame loop
// (receiver.cpp) and the failure handling (receive_block.cpp).
#include <cstdint>
#include <string>

#include "protocol/wire.h"

struct Reception {
    FileHeader header;           // zero until a header is accepted
    int32_t expected_block = 0;  // 0 until the header, then the next data block
    int32_t error_count = ERROR_COUNT_START;
    int32_t block_count = 0;  // data blocks of the file; 0 before the header
    int32_t written = 0;      // payload bytes written to the output file
    int32_t start_time = 0;
    int32_t end_time = 0;
    std::string output_name;   // the name the file is written under
    std::string renamed_from;  // the name it came as, when that is reserved here
    uint8_t previous = HAIL;   // the byte the hunt read last (the HAIL at first)
};

// True once every data block of an announced file is in: only EOT is due.
inline bool reception_all_in(const Reception& r) { return r.expected_block != 0 && r.expected_block > r.block_count; }
