// The receiving end: one file per call of receive_file.
#include "protocol/receiver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/block_state.h"
#include "protocol/link_bytes.h"
#include "protocol/output_file.h"
#include "protocol/receive_block.h"
#include "protocol/reception.h"
#include "protocol/transfer_log.h"
#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "system/keyboard.h"
#include "system/timer.h"

namespace {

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

// While a failed frame's bytes are hunted again, no frame start waits for
// more bytes past their bound.
int32_t candidate_bound(const Reception& r) { return r.candidate_failed ? r.candidate_until : 0; }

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
    const int taken = receive_block(raw, BlockKind::header, &read, candidate_bound(r));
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
    const int32_t bound = r.candidate_failed ? r.candidate_until : r.frame_deadline;
    const int taken = receive_block(block_buffer, BlockKind::data, &read, bound);
    if (taken == BLOCK_ESCAPE) return Found::escape;
    if (taken != 1) {
        give_back(n, uint8_t(n ^ 0xFF), block_buffer, read);
    } else {
        r.began = true;  // a sender's stream: no batch end among it
    }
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
    const int taken = receive_block(block, BlockKind::data, &read, candidate_bound(r));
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
bool take_size_notice() {
    uint8_t bytes[4];
    int came = 0;
    for (; came < 4; ++came) {
        const int16_t got = receive_byte(timeouts::NOTICE_BYTE_S);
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

// One byte for the hunt within HUNT_READ_S (-1: none), the keyboard
// looked at every half second meanwhile.
int16_t hunt_read(bool* escape) {
    const int32_t deadline = start_timer(timeouts::HUNT_READ_S * 100);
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

// A RecoveryCall after the ReadySignal went out: the sender did not hear
// it (its bytes were lost, or it came before the sender had stopped) and
// is waiting for one. Its queue was discarded, so nothing stale follows.
void note_recovery_call(Reception& r, uint8_t byte) {
    r.recent[0] = r.recent[1];
    r.recent[1] = r.recent[2];
    r.recent[2] = byte;
    if (r.resynced && std::memcmp(r.recent, RecoveryCall, 3) == 0) send_byte(ReadySignal);
}

// Hunts for the next frame start until the frame deadline, skipping stray
// bytes and frames of other blocks, and takes what it finds.
Found hunt(Reception& r, int32_t frame_deadline) {
    r.last_look = start_timer(0);
    r.frame_deadline = frame_deadline;
    for (;;) {
        // The bytes of a frame that failed have been hunted again without
        // finding the block: it was damaged, and is asked for at once.
        if (r.candidate_failed && (link_unread_count() == 0 || timer_expired(r.candidate_until))) {
            r.candidate_failed = false;
            return Found::failed;
        }
        if (timer_expired(frame_deadline)) return Found::failed;
        bool escape = false;
        const int16_t got = hunt_read(&escape);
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
        const bool quiet = int32_t(uint32_t(start_timer(0)) - uint32_t(r.last_look)) >= timeouts::QUIET_BEFORE_HAIL;
        r.last_look = start_timer(0);
        const bool after_hail = r.previous == HAIL;
        r.previous = byte == STX || byte == SOH ? 0 : byte;  // what follows them is theirs
        note_for_batch_end(r, byte, quiet);
        note_recovery_call(r, byte);
        if (r.notice_pending && byte != SOH) block_size = file_block_size;
        r.notice_pending = false;
        switch (byte) {
        case STX:
            if (take_size_notice()) {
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
            const int16_t n = receive_byte(timeouts::FRAME_NUMBER_S);
            const int16_t m = receive_byte(timeouts::FRAME_NUMBER_S);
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
        const int16_t got = hunt_read(&escape);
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

    for (;;) {
        // Top of the frame loop. Once the HAIL has been answered a hang-up
        // leaves a file announced and not received: a failure, header or not.
        if (!carrier_present()) {
            exit_status = 1;
            output_close();  // the partial file stays, undated
            return Received::stopped;
        }
        const int32_t frame_deadline = start_timer(timeouts::FRAME_WAIT);
        switch (hunt(r, frame_deadline)) {
        case Found::accepted:
            r.error_count = 0;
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
