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
    // Bytes from now on belong to an announced file (a header was accepted,
    // a frame failed, or a whole frame of another block came): no HAIL and
    // EOT among them ends the batch.
    bool began = false;
    // Only HAILs and EOTs read since the HAIL was answered, or since a HAIL
    // that came after a quiet line: a BatchEnd may still come.
    bool clean = true;
    // A ReadySignal went out and no frame has been accepted since.
    bool resynced = false;
    // A frame of the block wanted failed its check, and its bytes are being
    // hunted again (they may hide the real frame's start); once they are
    // used up without it, the block has failed.
    bool candidate_failed = false;
    int32_t candidate_until = 0;  // that hunt ends then at the latest
    // A SizeNotice was just taken: it holds for a frame that starts right
    // behind it, as the sender sends them, and for nothing else.
    bool notice_pending = false;
    uint8_t recent[3] = {};  // the hunt's last three bytes
    // For each of them: it came fresh from the line (not given back by a
    // frame that failed) behind a silence of the sender's (RECENT_QUIET),
    // or fresh behind other bytes (RECENT_FRESH).
    uint8_t recent_kind[3] = {};
    // The line last carried something for the frame awaited; a lone EOT
    // while blocks are missing does not count (the sender repeats it while
    // it waits for an answer).
    int32_t heard_at = 0;
    // A frame came since the last failure: the start of the one wanted, or
    // a whole frame of another block. Failures without one count against
    // the default limit, whatever --retries allows.
    bool carried = false;
    int32_t idle_count = ERROR_COUNT_START;  // failures in a row without a frame carried
    // The frame loop's last pass accepted a frame: the sender is streaming,
    // and the next frame's time shows the line's pace.
    bool streaming = false;
    int32_t last_look = 0;       // the hunt last took a byte (and what followed it) then
    int32_t frame_deadline = 0;  // the hunt's own
};

constexpr uint8_t RECENT_FRESH = 1;
constexpr uint8_t RECENT_QUIET = 2;

// What the receiving end keeps from one file to the next.
struct ReceiveRun {
    // The number of the CompletionAck for the file just confirmed, until the
    // next HAIL: a repeated EOT for it is answered again. -1: none.
    int32_t confirmed = -1;
    // The partial file removed because a signal ended the run ("": none).
    std::string removed;
    bool begun = false;  // a file has been asked for: the line's pace is being measured
};

// True once every data block of an announced file is in: only EOT is due.
inline bool reception_all_in(const Reception& r) { return r.expected_block != 0 && r.expected_block > r.block_count; }
