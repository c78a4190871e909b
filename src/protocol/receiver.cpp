// The receiving end: one file per call of receive_file.
#include "protocol/receiver.h"

#include <cstdio>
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

constexpr int KEY_ESCAPE = 27;

// The last receive_file confirmed a file: its rating is on the status line.
bool rating_showing = false;

// What the hunt for the next frame came to.
enum class Found {
    accepted,        // a frame was accepted
    failed,          // a bad frame, or the frame deadline passed
    fresh_deadline,  // a SizeNotice: the hunt starts again
    not_ours,        // a frame of another block: skipped
    end_of_file,     // EOT with every block in
    end_of_batch,    // EOT before any header
    carrier_lost,
    escape,   // the operator gave up
    refused,  // the file cannot be created or written (status shown)
};

// A character key with code 27 is Esc; every other key is dropped.
bool escape_pressed() {
    if (!key_pressed()) return false;
    int code = 0;
    return key_read(&code) == 0 && code == KEY_ESCAPE;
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

// The header frame after its number pair.
Found take_header(Reception& r) {
    uint8_t raw[HEADER_SIZE];
    // Taken aside, so that a damaged repeat leaves the file's header intact.
    if (receive_block(raw, BlockKind::header) == 0) return Found::failed;
    FileHeader candidate;
    header_decode(raw, &candidate);
    const OutputName name = output_name_from(candidate.file_name);
    if (!header_acceptable(candidate, name)) return Found::failed;

    r.header = candidate;
    r.output_name = name.written;
    r.renamed_from = name.renamed_from;
    r.start_time = start_timer(0);
    r.expected_block = 1;
    r.written = 0;
    if (output_create(r.output_name) != 0) {
        show_status("Can't create file");
        return Found::refused;
    }
    char text[48];
    std::snprintf(text, sizeof text, "Sender is %s", reinterpret_cast<const char*>(r.header.sender_id));
    show_status(text);
    show_file_name(r.output_name.c_str());
    block_size = file_block_size = r.header.data_block_size;
    r.block_count = count_blocks(r.header.file_length, file_block_size);
    show_file_size(r.header.file_length, true);
    return Found::accepted;
}

// A frame after SOH with a valid number pair `n`.
Found take_frame(Reception& r, uint8_t n) {
    if (n == 0 && (r.expected_block == 0 || r.expected_block == 1)) return take_header(r);
    // Every block is in: a frame numbered past the last is not part of the
    // file, whatever its number byte says.
    if (reception_all_in(r)) return Found::not_ours;
    if (n != uint8_t(r.expected_block & 0xFF)) return Found::not_ours;
    if (receive_block(block_buffer, BlockKind::data) == 0) return Found::failed;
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

// The SizeNotice after its STX: true when it set block_size.
bool take_size_notice() {
    const uint8_t second = low_byte(receive_byte(timeouts::NOTICE_BYTE_S));
    const uint8_t third = low_byte(receive_byte(timeouts::NOTICE_BYTE_S));
    if (second != SizeNoticeLead[1] || third != SizeNoticeLead[2]) return false;
    const uint8_t high = low_byte(receive_byte(timeouts::NOTICE_BYTE_S));
    const uint8_t low = low_byte(receive_byte(timeouts::NOTICE_BYTE_S));
    const int32_t length = high * 256 + low;
    // Larger than block_buffer (also what missing length bytes give): invalid.
    if (length > MAX_BLOCK_SIZE) return false;
    block_size = length;
    return true;
}

// Hunts for the next frame start until the frame deadline, skipping stray
// bytes, and takes what it finds.
Found hunt(Reception& r, int32_t frame_deadline) {
    for (;;) {
        if (timer_expired(frame_deadline)) return Found::failed;
        if (escape_pressed()) return Found::escape;
        const int16_t got = receive_byte(timeouts::HUNT_READ_S);
        // Every read returns at once without carrier: act on the loss now
        // rather than spinning until the frame deadline.
        if (got < 0 && !carrier_present()) return Found::carrier_lost;
        const uint8_t byte = low_byte(got);
        const bool after_hail = r.previous == HAIL;
        r.previous = byte == STX || byte == SOH ? 0 : byte;  // what follows them is theirs
        switch (byte) {
        case STX:
            if (take_size_notice()) return Found::fresh_deadline;
            break;
        case EOT:
            // The batch end is HAIL and EOT back to back; any other EOT
            // before a header is a byte of a frame whose start was lost.
            if (r.expected_block == 0) {
                if (after_hail) return Found::end_of_batch;
                break;
            }
            if (reception_all_in(r)) return Found::end_of_file;
            break;  // blocks missing
        case SOH: {
            const uint8_t n = low_byte(receive_byte(timeouts::FRAME_NUMBER_S));
            const uint8_t m = low_byte(receive_byte(timeouts::FRAME_NUMBER_S));
            if (m != uint8_t(n ^ 0xFF)) break;
            show_status("");
            const Found found = take_frame(r, n);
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
Received complete_file(Reception& r) {
    if (r.written != r.header.file_length) return abandon("Wrong file length", false);
    answer_block(Answer::completion, r.expected_block);
    r.end_time = start_timer(0);
    show_bytes_count(r.header.file_length);
    output_finish(r.header.file_date, r.header.file_time);
    log_transfer(LogSide::receiver, r.output_name.c_str(), r.header.file_length, r.start_time, r.end_time,
                 r.renamed_from.c_str());
    rating_showing = true;
    return Received::file;
}

enum class Hail { seen, not_seen, escape };

// Seconds without a HAIL between files before the wait is shown: the
// sender's next file, or its batch end after a 2 s pause, comes sooner.
constexpr int32_t LATE_HAIL = 500;

// Waits up to 30 s for HAIL (exit_status set when none comes). The user
// sees the wait: at once, or, while the last file's rating is up, once
// the next HAIL is late.
Hail wait_for_hail() {
    const int32_t deadline = start_timer(timeouts::HAIL_WAIT);
    const int32_t late = start_timer(LATE_HAIL);
    bool shown = !rating_showing && carrier_present();
    if (shown) show_status("Waiting for sender");
    rating_showing = false;
    port_flush_tx(&com_port);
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
        if (escape_pressed()) return Hail::escape;
        // Short reads, so that Esc is seen while the line is silent.
        if (receive_byte(timeouts::HUNT_READ_S) == HAIL) return Hail::seen;
    }
    show_status("Sender flubbed it!");
    exit_status = 1;
    return Hail::not_seen;
}

}  // namespace

void receiver_begin_run() { rating_showing = false; }

void send_abort() {
    for (int i = 0; i < ABORT_PAIRS; ++i) {
        send_byte(ENQ);
        send_byte(CAN);
    }
}

Received receive_file() {
    hide_cursor();
    key_flush();
    block_size = file_block_size = arq_mode() ? ARQ_BLOCK_SIZE : CRC_BLOCK_SIZE;
    bytes_before = 0;
    Reception r;

    switch (wait_for_hail()) {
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
                return complete_file(r);
            case FailureResult::given_up:
                return abandon(nullptr, false);
            }
            break;
        case Found::end_of_file:
            return complete_file(r);
        case Found::end_of_batch:
            answer_block(Answer::completion, 0);
            batch_cleanup();
            return Received::batch_over;
        case Found::escape:
            return abandon("OP Abort", true);
        case Found::refused:
            return abandon(nullptr, true);
        }
    }
}
