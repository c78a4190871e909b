#pragma once
// Reading a sender's byte stream the way a receiver would, for tests that
// play the receiving end: HAILs, frames, SizeNotices, EOTs, RecoveryCalls
// and stray bytes, each as an event.
#include <cstddef>
#include <cstdint>
#include <vector>

struct SenderEvent {
    enum class Kind { hail, frame, size_notice, eot, recovery_call, stray };
    Kind kind = Kind::stray;
    // frame
    uint8_t number = 0;          // the number byte
    bool complement_ok = false;  // the byte after it is its complement
    bool header = false;         // a 46-byte header payload (block 0)
    bool check_ok = false;       // the block check matches the payload
    bool cut_short = false;      // broken off (discarded ring) before its check
    std::vector<uint8_t> payload;
    // size_notice
    int32_t length = 0;
    // stray
    uint8_t byte = 0;
    size_t offset = 0;  // where the event starts in the stream
    int32_t at = 0;     // caller's clock when the event completed
};

// The stream parser. A frame's payload length is the header's 46 bytes for
// number byte 0 when its check matches, else the length of the last
// SizeNotice (for the next frame only), else the last header's
// data_block_size. A frame whose check fails and that is followed by a
// RecoveryCall counts as cut short at that RecoveryCall.
struct SenderStream {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    int32_t data_block_size = -1;  // from the last header; -1 before one
    int32_t pending_length = -1;   // from a SizeNotice, for the next frame

    // Appends bytes; returns the events that are now complete.
    std::vector<SenderEvent> feed(const uint8_t* data, size_t count, int32_t at = 0);
};

// Replies of a receiver.
std::vector<uint8_t> resend_request(int32_t block);  // "C", n, 0xFF - n
std::vector<uint8_t> completion_ack(int32_t block);  // ACK, n, 0xFF - n
const char* event_kind_name(SenderEvent::Kind kind);
