#pragma once
// A scripted sender on the scripted line: plays the sending end against the
// receiver under test. It hails, streams the header and data frames (built
// with the real header encoder and block check) paced at `cps`, answers a
// ResendRequest with the RecoveryCall, resumes from the requested block on
// the ReadySignal, moves to the next file on the CompletionAck and ends the
// batch with BatchEnd. Faults are injected through the hooks.
//
// The peer owns the line's schedule: a ResendRequest cancels every delivery
// still pending, as a real sender discards its queued output.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/common/sender_peer_frames.h"
#include "support/scripted/scripted_line.h"

struct SenderPeer {
    // Setup
    bool arq = false;    // block sizes of "ARQ" mode, else "CRC"
    int32_t cps = 1920;  // frames arrive at this rate (0: at once)
    std::vector<PeerFile> files;
    int32_t hail_delay = 10;     // hundredths before each HAIL
    int32_t recovery_delay = 5;  // hundredths before each RecoveryCall
    // Hundredths from the ReadySignal to the requested block: a real
    // sender's answer needs the ReadySignal to cross the line first.
    int32_t ready_delay = 1;
    // Every transmission of a block (0: the header) passes here before it is
    // scheduled: its bytes (a SizeNotice first when there is one) may be
    // changed or cleared. `attempt` counts earlier transmissions of it.
    std::function<void(int32_t block, int attempt, std::vector<uint8_t>& bytes)> mangle;
    // Hundredths between the arrival of a frame's first half and of its
    // second half (0: the frame arrives whole).
    std::function<int32_t(int32_t block, int attempt)> stall;
    // EOTs after the last frame that are lost on the way (the first ones).
    int lose_final_eots = 0;
    // Bytes that arrive just ahead of every RecoveryCall (a stray byte).
    std::vector<uint8_t> before_recovery_call;
    // Called on every visit of the peer, after it has acted.
    std::function<void(SenderPeer&, ScriptedLine&)> on_visit;

    // What the peer saw
    std::vector<int> resend_requests;  // number byte of each ResendRequest
    std::vector<int> completion_acks;  // number byte of each CompletionAck
    int ready_signals = 0;
    int recovery_calls = 0;
    int abort_bytes = 0;                // ENQ and CAN bytes of AbortSignals
    std::vector<std::string> statuses;  // the status line each time it changed
    bool batch_acknowledged = false;

    // Internal state
    enum class State { hailing, streaming, awaiting_ready, batch_end, done } state = State::hailing;
    size_t file_index = 0;
    int32_t resume_block = 0;
    int32_t last_recovery = 0;
    int final_eots_lost = 0;
    std::map<int32_t, int> attempts;
    std::vector<std::pair<int32_t, int32_t>> schedule_of_blocks;  // (block, clock when it starts to arrive)
    size_t parsed = 0;
};

// Installs the peer on the scripted line and schedules the first HAIL. The
// peer must outlive the line's use.
void sender_peer_attach(SenderPeer& peer);
// The status line (row 9 from column 25) as it reads now, trailing blanks cut.
std::string status_line_text();
