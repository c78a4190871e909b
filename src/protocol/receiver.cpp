// The receiving end: one file per call of receive_file.
#include "protocol/receiver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/block_state.h"
#include "protocol/line_pace.h"
#include "protocol/link_bytes.h"
#include "protocol/output_file.h"
#include "protocol/receive_block.h"
#include "protocol/reception.h"
#include "protocol/transfer_log.h"
#include "protocol/transfer_settings.h"
#include "protocol/wait_status.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "system/keyboard.h"
#include "system/signals.h"
#include "system/timer.h"

namespace {

// A RecoveryCall is the sender's own only behind a silence of this long:
// it sends one after its queue was discarded, and nothing else meanwhile.
constexpr int32_t RECOVERY_CALL_QUIET = 50;

// What the hunt for the next frame came to.
enum class Found {
    accepted,        // a frame was accepted
    failed,          // a bad frame, or the frame deadline passed
    fresh_deadline,  // a SizeNotice: the hunt starts again
    not_ours,        // a frame of another block: skipped
    end_of_file,     // EOT with every block in
    end_of_batch,    // EOT before any header
    carrier_lost,
    escape,      // the operator gave up
    refused,     // the file cannot be created or written (status shown)
    other_file,  // the header of another file: the sender has moved on
};

// The bytes a frame took after its SOH go back to the hunt: a frame start
// among them is looked at again.
void give_back(uint8_t n, uint8_t m, const uint8_t* payload, const BlockRead& read) {
    uint8_t tail[2] = {read.check[0], read.check[1]};
    link_unread(tail, read.check_taken);
    link_unread(payload, read.taken);
    const uint8_t pair[2] = {n, m};
    link_unread(pair, 2);
}

// The frame awaited with its own bytes: the header's, or a data block's.
int32_t awaited_frame_bytes(const Reception& r) {
    return (r.expected_block == 0 ? HEADER_SIZE : block_size) + FRAME_OVERHEAD;
}

// When the frame awaited has failed on a line whose pace is known: the
// line has carried nothing for well over what the frame needs. Before the
// header the 20 s hold: the sender's batch end, whose HAIL may have come
// alone, is repeated only every 3 s.
int32_t paced_deadline(const Reception& r) {
    if (r.expected_block == 0) return r.frame_deadline;
    return int32_t(uint32_t(r.heard_at) + uint32_t(pace_quiet_limit(awaited_frame_bytes(r))));
}

// While a failed frame's bytes are hunted again, no frame start among them
// waits for more bytes past their bound, nor once the line has been quiet
// for the frame's time at its pace: a protocol-like payload holds many
// frame starts, and each would wait for bytes that are not coming.
int32_t candidate_bound(const Reception& r) {
    return r.candidate_failed ? earlier_deadline(r.candidate_until, paced_deadline(r)) : 0;
}

// What a frame took from the line counts as the line carrying something.
void heard(Reception& r, const BlockRead& read) {
    if (read.heard && timer_remaining(read.heard_until) > timer_remaining(r.heard_at)) r.heard_at = read.heard_until;
}

// A byte the hunt took from the line: silence counts from when the line
// can have carried it and what came with it, still waiting.
void heard_byte(Reception& r) {
    if (!timer_expired(r.heard_at)) return;  // still within what came before
    r.heard_at = start_timer(pace_line_time(1 + port_rx_count(&com_port)));
}

// A frame of the block wanted (or the header) failed its check: its bytes
// are hunted again before the block counts as failed.
Found candidate_failed(Reception& r, uint8_t n, const uint8_t* payload, const BlockRead& read) {
    give_back(n, uint8_t(n ^ 0xFF), payload, read);
    r.began = true;
    // The bytes are hunted again within one frame wait in all, however many
    // frame starts among them wait for more bytes (a trickle of repeated
    // EOTs would feed each one for a while).
    if (!r.candidate_failed) r.candidate_until = start_timer(timeouts::FRAME_WAIT);
    r.candidate_failed = true;
    block_size = file_block_size;  // a SizeNotice ahead of it counted for it alone
    return Found::not_ours;
}

// The transfer is abandoned: the AbortSignal tells the sender to stop.
// `discard` removes the file (the operator's abort); otherwise it stays as
// written.
Received abandon(const char* text, bool discard) {
    if (text) show_status(text);
    send_abort();
    if (discard) {
        output_discard();
    } else {
        output_close();
    }
    exit_status = 1;
    return Received::stopped;
}

// The header's values, checked before any of them is used. A header that
// would overrun block_buffer, or name no file of this directory, fails like
// a damaged frame.
bool header_acceptable(const FileHeader& candidate, const OutputName& name) {
    if (candidate.file_length < 0) return false;
    if (candidate.data_block_size > MAX_BLOCK_SIZE) return false;
    if (candidate.data_block_size == 0 && candidate.file_length != 0) return false;
    return !name.written.empty();
}

bool same_file(const FileHeader& a, const FileHeader& b) {
    return a.file_length == b.file_length && a.data_block_size == b.data_block_size &&
           std::strncmp(a.file_name, b.file_name, sizeof a.file_name) == 0;
}

// The header frame after its number pair.
Found take_header(Reception& r) {
    uint8_t raw[HEADER_SIZE];
    BlockRead read;
    // Taken aside, so that a damaged repeat leaves the file's header intact.
    r.carried = true;  // the start of the frame wanted
    const int taken = receive_block(raw, BlockKind::header, &read, candidate_bound(r));
    heard(r, read);
    if (taken == BLOCK_ESCAPE) return Found::escape;
    if (taken != 1) return candidate_failed(r, 0, raw, read);
    FileHeader candidate;
    header_decode(raw, &candidate);
    OutputName name = output_name_from(candidate.file_name);
    r.began = true;
    if (!header_acceptable(candidate, name)) return Found::failed;
    // A header again starts the file over, when it is the same file; one
    // of another file means the sender has given this file up, and its
    // blocks must not be taken for this file's.
    if (r.expected_block != 0 && !same_file(r.header, candidate)) return Found::other_file;

    r.header = candidate;
    r.start_time = start_timer(0);
    r.expected_block = 1;
    r.written = 0;
    const int created = output_create(&name);  // never over a file received earlier in the run
    r.output_name = name.written;
    r.renamed_from = name.renamed_from;
    if (created != 0) {
        show_status("Can't create file");
        return Found::refused;
    }
    char text[48];
    std::snprintf(text, sizeof text, "Sender is %s", reinterpret_cast<const char*>(r.header.sender_id));
    show_status(text);
    show_file_name(r.output_name.c_str(), r.renamed_from.c_str());
    block_size = file_block_size = r.header.data_block_size;
    r.block_count = count_blocks(r.header.file_length, file_block_size);
    show_file_size(r.header.file_length, true);
    return Found::accepted;
}

// A frame of another block: stale (sent before the sender rewound) or a
// frame start inside a payload. A stale frame is passed over whole, so that
// bytes inside its payload never pose as frames; when its check fails it
// was no frame, and its bytes go back to the hunt.
Found skip_frame(Reception& r, uint8_t n) {
    BlockRead read;
    // Not worth waiting for past the frame deadline: it is not the block.
    const int32_t bound =
        earlier_deadline(r.candidate_failed ? r.candidate_until : r.frame_deadline, paced_deadline(r));
    const int taken = receive_block(block_buffer, BlockKind::data, &read, bound);
    heard(r, read);
    if (taken == BLOCK_ESCAPE) return Found::escape;
    if (taken != 1) {
        give_back(n, uint8_t(n ^ 0xFF), block_buffer, read);
        return Found::not_ours;
    }
    r.began = true;    // a sender's stream: no batch end among it
    r.carried = true;  // and the line carries frames
    // The frame right after the one wanted: the sender has gone past that
    // one, and it will not come unless asked for. (Behind a ReadySignal
    // the sender's frames from before it may still come first.)
    if (!r.resynced && !reception_all_in(r) && n == uint8_t((r.expected_block + 1) & 0xFF)) return Found::failed;
    return Found::not_ours;
}

// A frame after SOH with a valid number pair `n`.
Found take_frame(Reception& r, uint8_t n) {
    if (n == 0 && (r.expected_block == 0 || r.expected_block == 1)) return take_header(r);
    // Every block is in: a frame numbered past the last is not part of the
    // file, whatever its number byte says.
    if (reception_all_in(r) || n != uint8_t(r.expected_block & 0xFF)) return skip_frame(r, n);
    BlockRead read;
    // Straight into the file's output: no copy between line and file.
    uint8_t* block = output_block_space();
    r.carried = true;  // the start of the frame wanted
    const int taken = receive_block(block, BlockKind::data, &read, candidate_bound(r));
    heard(r, read);
    if (taken == BLOCK_ESCAPE) return Found::escape;
    if (taken != 1) return candidate_failed(r, n, block, read);
    // A payload that would take the file past its length is as wrong as a
    // bad check: the sender is asked for the block again.
    if (block_size > r.header.file_length - r.written) return Found::failed;
    // A block that cannot be written whole must not count as received.
    if (output_write_block(block_size) != 0) {
        show_status("Disk write error");
        return Found::refused;
    }
    r.written += block_size;
    ++r.expected_block;
    return Found::accepted;
}

// The SizeNotice after its STX: true when it set block_size. When the
// bytes after the STX turn out to be no SizeNotice, they go back to the
// hunt: one of them may start a frame.
bool take_size_notice(int32_t byte_wait) {
    uint8_t bytes[4];
    int came = 0;
    for (; came < 4; ++came) {
        const int16_t got = receive_byte_within(byte_wait);
        if (got < 0) break;
        bytes[came] = uint8_t(got);
        if (came < 2 && bytes[came] != SizeNoticeLead[came + 1]) {
            ++came;
            break;
        }
    }
    // A SizeNotice announces a block shorter than the file's: a longer one
    // (also what missing length bytes give) is none.
    if (came == 4 && bytes[2] * 256 + bytes[3] <= std::min<int32_t>(file_block_size, MAX_BLOCK_SIZE)) {
        block_size = bytes[2] * 256 + bytes[3];
        return true;
    }
    link_unread(bytes, came);
    return false;
}

// What the hunt waits for, once the line has gone quiet, and how long
// before the frame counts as failed (`until`) and is asked for again.
void show_hunt_wait(const Reception& r, int32_t until) {
    char what[48];
    if (r.expected_block == 0)
        std::snprintf(what, sizeof what, "Waiting for the header");
    else if (reception_all_in(r))
        std::snprintf(what, sizeof what, "Waiting for the file's end");
    else
        std::snprintf(what, sizeof what, "Waiting for block %ld", long(r.expected_block));
    wait_status(what, "asks again", r.last_look, until);
}

// One byte for the hunt within HUNT_READ_S, and not past `until` (-1:
// none), the keyboard looked at every half second meanwhile. With `r`,
// the hunt's wait is shown once the line has gone quiet.
int16_t hunt_read(bool* escape, int32_t until, const Reception* r = nullptr) {
    const int32_t deadline = earlier_deadline(start_timer(timeouts::HUNT_READ_S * 100), until);
    for (;;) {
        // Looked at before every byte: the operator's key goes ahead of
        // whatever the line brings.
        if (escape_pressed()) {
            *escape = true;
            return -1;
        }
        const int16_t got = receive_byte(0);
        if (got >= 0) return got;
        if (!carrier_present() || timer_expired(deadline)) return -1;
        // Nothing waits on the line: the blocks accepted so far go to the
        // file while it is quiet (a write failure shows at the next block).
        output_flush();
        if (r) show_hunt_wait(*r, until);
        port_wait(&com_port, std::min<int32_t>(timer_remaining(deadline), 50), PORT_WAIT_RX);
    }
}

// The batch end counts only where no file has begun, and only as HAIL and
// EOT back to back with nothing but more of them since the HAIL was
// answered (or since a HAIL after a quiet line: the sender repeats the
// batch end every 3 s). So a HAIL and EOT inside a payload never end it.
void note_for_batch_end(Reception& r, uint8_t byte, bool quiet) {
    if (byte == HAIL && quiet)
        r.clean = true;
    else if (byte != HAIL && byte != EOT)
        r.clean = false;
}

// A RecoveryCall after the ReadySignal went out, fresh from the line
// behind a silence: the sender did not hear the ReadySignal (its bytes were
// lost, or it came before the sender had stopped) and is waiting for one.
// Its queue was discarded, so nothing stale follows. One straight behind
// other bytes, or among the bytes of a frame that failed, is the look-alike
// in a stale frame (sent before the sender stopped); answered, it would
// end a later wait of the sender's for a ReadySignal too soon.
void note_recovery_call(Reception& r, uint8_t byte, uint8_t kind) {
    r.recent[0] = r.recent[1];
    r.recent[1] = r.recent[2];
    r.recent[2] = byte;
    r.recent_kind[0] = r.recent_kind[1];
    r.recent_kind[1] = r.recent_kind[2];
    r.recent_kind[2] = kind;
    if (r.resynced && std::memcmp(r.recent, RecoveryCall, 3) == 0 && r.recent_kind[0] == RECENT_QUIET &&
        r.recent_kind[1] != 0 && r.recent_kind[2] != 0)
        send_byte(ReadySignal);
}

// Hunts for the next frame start until the frame deadline, skipping stray
// bytes and frames of other blocks, and takes what it finds.
Found hunt(Reception& r, int32_t frame_deadline) {
    r.last_look = start_timer(0);
    r.frame_deadline = frame_deadline;
    for (;;) {
        // A signal ends the run: nothing more is taken for the file.
        if (signal_terminate_requested()) return Found::carrier_lost;
        // The bytes of a frame that failed have been hunted again without
        // finding the block: it was damaged, and is asked for at once.
        if (r.candidate_failed && (link_unread_count() == 0 || timer_expired(r.candidate_until))) {
            r.candidate_failed = false;
            return Found::failed;
        }
        // The 20 s are the bound; on a line whose pace is known, a frame
        // that stopped coming has failed well before.
        const int32_t paced = paced_deadline(r);
        if (timer_expired(frame_deadline)) return Found::failed;
        if (timer_expired(paced)) {
            // The line may be slower than it looked (bytes that come in
            // bursts far apart): the next wait is a second longer.
            pace_note_frame(pace_quiet_limit(awaited_frame_bytes(r)) / 2);
            return Found::failed;
        }
        bool escape = false;
        const bool given_back = link_unread_count() > 0;
        const int16_t got = hunt_read(&escape, earlier_deadline(frame_deadline, paced), &r);
        if (escape) return Found::escape;
        // Every read returns at once without carrier: act on the loss now
        // rather than spinning until the frame deadline.
        if (got < 0 && !carrier_present()) return Found::carrier_lost;
        if (got < 0) {
            r.previous = 0xFF;  // a HAIL and an EOT with silence between are no pair
            continue;
        }
        const uint8_t byte = low_byte(got);
        // Silent since the hunt last looked at the line (what it then took
        // included), however many reads the silence spanned.
        const int32_t silence = int32_t(uint32_t(start_timer(0)) - uint32_t(r.last_look));
        const bool quiet = silence >= timeouts::QUIET_BEFORE_HAIL;
        r.last_look = start_timer(0);
        // The sender repeats its EOT while it waits for an answer: the line
        // that carries only that carries nothing for the frame awaited.
        if (!given_back && !(byte == EOT && r.expected_block != 0 && !reception_all_in(r))) heard_byte(r);
        const bool after_hail = r.previous == HAIL;
        r.previous = byte == STX || byte == SOH ? 0 : byte;  // what follows them is theirs
        note_for_batch_end(r, byte, quiet);
        note_recovery_call(r, byte, given_back ? 0 : silence >= RECOVERY_CALL_QUIET ? RECENT_QUIET : RECENT_FRESH);
        // The bytes of a sequence come straight behind its first.
        const int32_t byte_wait = std::min(timeouts::FRAME_NUMBER_S * 100, pace_quiet_limit(awaited_frame_bytes(r)));
        if (r.notice_pending && byte != SOH) block_size = file_block_size;
        r.notice_pending = false;
        switch (byte) {
        case STX:
            if (take_size_notice(std::min(timeouts::NOTICE_BYTE_S * 100, byte_wait))) {
                r.notice_pending = true;
                return Found::fresh_deadline;
            }
            break;
        case EOT:
            if (r.expected_block == 0) {
                if (after_hail && r.clean && !r.began) return Found::end_of_batch;
                break;
            }
            if (reception_all_in(r)) return Found::end_of_file;
            break;  // blocks missing
        case SOH: {
            const int16_t n = receive_byte_within(byte_wait);
            const int16_t m = receive_byte_within(byte_wait);
            if (n < 0 || m < 0 || low_byte(m) != uint8_t(low_byte(n) ^ 0xFF)) {
                // No frame start: the two bytes may begin one (a stray SOH
                // just ahead of a frame).
                const uint8_t pair[2] = {low_byte(n), low_byte(m)};
                link_unread(pair, n < 0 ? 0 : m < 0 ? 1 : 2);
                break;
            }
            show_status("");
            const Found found = take_frame(r, low_byte(n));
            r.last_look = start_timer(0);
            if (found != Found::not_ours) return found;
            break;
        }
        default:
            break;
        }
    }
}

// Every block is in and the sender has sent EOT. Only a file of exactly
// the header's length is confirmed; any other is reported and never logged.
Received complete_file(Reception& r, ReceiveRun& run) {
    if (r.written != r.header.file_length) return abandon("Wrong file length", false);
    // Confirmed only once all of it is on the file.
    if (output_flush() != 0) return abandon("Disk write error", true);
    answer_block(Answer::completion, r.expected_block);
    run.confirmed = r.expected_block;
    r.end_time = start_timer(0);
    show_bytes_count(r.header.file_length);
    output_finish(r.header.file_date, r.header.file_time);
    log_transfer(LogSide::receiver, r.output_name.c_str(), r.header.file_length, r.start_time, r.end_time,
                 r.renamed_from.c_str());
    return Received::file;
}

// A signal ends the run: the partial file goes, as with Esc (the session
// says why and sends the AbortSignal), rather than staying as if the line
// had been lost, or a failure being reported that was none.
Received ended_by_signal(const Reception& r, ReceiveRun& run) {
    if (output_open()) run.removed = r.output_name;
    output_discard();
    exit_status = 1;
    return Received::stopped;
}

enum class Hail { seen, not_seen, escape };

// Seconds without a HAIL between files before the wait is shown: the
// sender's next file, or its batch end after a 2 s pause, comes sooner.
constexpr int32_t LATE_HAIL = 500;

// Waits up to 30 s for HAIL (exit_status set when none comes). The user
// sees the wait: at once, or, while the last file's rating is up, once the
// next HAIL is late. Nothing queued is discarded: the only thing that can
// be is the CompletionAck of the file before, still on its way to the
// sender. An EOT meanwhile is the sender's repeat for the file just
// confirmed, whose CompletionAck it did not get: it is answered again.
Hail wait_for_hail(ReceiveRun& run) {
    const int32_t deadline = start_timer(timeouts::HAIL_WAIT);
    const int32_t late = start_timer(LATE_HAIL);
    bool shown = run.confirmed < 0 && carrier_present();  // no rating up
    if (shown) show_status("Waiting for sender");
    for (;;) {
        if (timer_expired(deadline)) break;
        if (!shown && timer_expired(late)) {
            show_status("Waiting for sender");
            shown = true;
        }
        if (!carrier_present()) {
            exit_status = 1;
            return Hail::not_seen;
        }
        bool escape = false;
        const int16_t got = hunt_read(&escape, deadline);
        if (escape) return Hail::escape;
        if (got == HAIL) {
            run.confirmed = -1;
            return Hail::seen;
        }
        if (got == EOT && run.confirmed >= 0) answer_again(Answer::completion, run.confirmed);
    }
    show_status("Sender flubbed it!");
    exit_status = 1;
    return Hail::not_seen;
}

}  // namespace

void send_abort() {
    for (int i = 0; i < ABORT_PAIRS; ++i) {
        send_byte(ENQ);
        send_byte(CAN);
    }
}

void send_abort_at_termination() {
    uint8_t signal[2 * ABORT_PAIRS];
    for (int i = 0; i < ABORT_PAIRS; ++i) {
        signal[2 * i] = ENQ;
        signal[2 * i + 1] = CAN;
    }
    port_send_last(&com_port, signal, int(sizeof signal));
}

Received receive_file(ReceiveRun* given_run) {
    ReceiveRun own_run;
    ReceiveRun& run = given_run ? *given_run : own_run;
    hide_cursor();
    key_flush();
    block_size = file_block_size = arq_mode() ? ARQ_BLOCK_SIZE : CRC_BLOCK_SIZE;
    bytes_before = 0;
    link_forget_unread();
    // The pace measured holds for the run's line; a run starts afresh.
    if (!run.begun) pace_reset();
    run.begun = true;
    Reception r;

    switch (wait_for_hail(run)) {
    case Hail::seen:
        break;
    case Hail::not_seen:
        return Received::stopped;
    case Hail::escape:
        return abandon("OP Abort", true);
    }
    answer_block(Answer::resend, 0);
    show_block_check(mode_name());
    r.heard_at = start_timer(0);

    for (;;) {
        // Top of the frame loop. Once the HAIL has been answered a hang-up
        // leaves a file announced and not received: a failure, header or not.
        if (signal_terminate_requested()) return ended_by_signal(r, run);
        if (!carrier_present()) {
            exit_status = 1;
            output_close();  // the partial file stays, undated
            return Received::stopped;
        }
        const int32_t looked_from = start_timer(0);
        const int32_t frame_deadline = start_timer(timeouts::FRAME_WAIT);
        const Found found = hunt(r, frame_deadline);
        if (signal_terminate_requested()) return ended_by_signal(r, run);
        switch (found) {
        case Found::accepted:
            // A frame right behind the one before, while the sender streams,
            // shows the line's pace; one behind a recovery shows the recovery.
            if (r.streaming) pace_note_frame(start_timer(0) - looked_from);
            r.streaming = true;
            r.error_count = 0;
            r.idle_count = 0;
            r.carried = false;
            r.resynced = false;
            r.candidate_failed = false;
            bytes_before = int32_t(int64_t(r.expected_block - 1) * block_size);
            break;
        case Found::fresh_deadline:
        case Found::not_ours:
        case Found::carrier_lost:
            break;
        case Found::failed:
            switch (block_failure(r)) {
            case FailureResult::resumed:
                // The silence counts from the ReadySignal. (Not from each
                // SizeNotice: the bytes of a failed frame hunted again may
                // hold many, and the line is no less quiet for them.)
                r.heard_at = start_timer(0);
                break;
            case FailureResult::file_complete:
                return complete_file(r, run);
            case FailureResult::given_up:
                return abandon(nullptr, false);
            case FailureResult::write_failed:
                return abandon(nullptr, true);
            }
            break;
        case Found::end_of_file:
            return complete_file(r, run);
        case Found::end_of_batch:
            answer_block(Answer::completion, 0);
            batch_cleanup();
            return Received::batch_over;
        case Found::escape:
            return abandon("OP Abort", true);
        case Found::refused:
            return abandon(nullptr, true);
        case Found::other_file:
            // Not received, and said so; what came of it stays as written.
            show_status("Sender went on to another file");
            exit_status = 1;
            output_close();
            return Received::stopped;
        }
    }
}
