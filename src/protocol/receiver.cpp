// The receiving end: one file per call of receive_file.
#include "protocol/receiver.h"

#include <cstdio>
#include <string>

#include "protocol/block_state.h"
#include "protocol/link_bytes.h"
#include "protocol/output_file.h"
#include "protocol/receive_block.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/settings.h"
#include "session/shutdown.h"
#include "session/timer.h"
#include "session/transfer_log.h"
#include "system/keyboard.h"

namespace {

constexpr int KEY_ESCAPE = 27;

uint8_t low_byte(int16_t got) { return uint8_t(got & 0xFF); }  // a time-out reads as 0xFF

// State of the current call.
FileHeader header;
int32_t block_count = 0;
int32_t start_time = 0;
int32_t end_time = 0;
std::string output_name;

// Ends the transfer the way the operator's Esc does: the AbortSignal goes
// out, the file (if one was created) is removed, the process ends with 1.
[[noreturn]] void abort_transfer(const char* text) {
    show_status(text);
    send_abort();
    output_discard();
    end_process(1);
}

// The header's values, checked before any of them is used. A header that
// would overrun block_buffer, or name no file of this directory, fails like
// a damaged frame.
bool header_acceptable(const FileHeader& candidate, const std::string& name) {
    if (candidate.file_length < 0) return false;
    if (candidate.data_block_size > MAX_BLOCK_SIZE) return false;
    if (candidate.data_block_size == 0 && candidate.file_length != 0) return false;
    return !name.empty();
}

// The header frame after its number pair: 1 accepted, 0 failed.
int take_header() {
    uint8_t raw[HEADER_SIZE];
    // Taken aside, so that a damaged repeat leaves the file's header intact.
    if (receive_block(raw, BlockKind::header) == 0) return 0;
    FileHeader candidate;
    header_decode(raw, &candidate);
    const std::string name = output_name_from(candidate.file_name);
    if (!header_acceptable(candidate, name)) return 0;

    header = candidate;
    output_name = name;
    start_time = start_timer(0);
    expected_block = 1;
    if (output_create(output_name) != 0) abort_transfer("Can't create file");
    char text[48];
    std::snprintf(text, sizeof text, "Sender is %s", reinterpret_cast<const char*>(header.sender_id));
    show_status(text);
    show_file_name(output_name.c_str());
    block_size = file_block_size = header.data_block_size;
    block_count = count_blocks(header.file_length, file_block_size);
    show_file_size(header.file_length, true);
    return 1;
}

// A frame after SOH with a valid number pair `n`: 1 accepted, 0 failed,
// -1 not ours (the hunt goes on).
int take_frame(uint8_t n) {
    if (n == 0 && (expected_block == 0 || expected_block == 1)) return take_header();
    if (n != uint8_t(expected_block & 0xFF)) return -1;
    if (receive_block(block_buffer, BlockKind::data) == 0) return 0;
    // A block that cannot be written whole must not count as received.
    if (output_write_block(block_size) != 0) abort_transfer("Disk write error");
    ++expected_block;
    return 1;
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

// Dates and closes the finished file, logs it, then shows the rating.
int finish_file() {
    show_bytes_count(header.file_length);
    output_finish(header.file_date, header.file_time);
    log_transfer(LogSide::receiver, header.file_name, header.file_length, start_time, end_time);
    return 1;
}

// Waits up to 30 s for HAIL. 1 seen; 0 not (exit_status set).
int wait_for_hail() {
    const int32_t deadline = start_timer(timeouts::HAIL_WAIT);
    port_flush_tx(&com_port);
    int16_t got = -1;
    for (;;) {
        if (timer_expired(deadline)) break;
        if (!carrier_present()) {
            exit_status = 1;
            return 0;
        }
        got = receive_byte(timeouts::HAIL_READ_S_RX);
        if (got == HAIL) break;
    }
    if (got != HAIL) {
        show_status("Sender flubbed it!");
        exit_status = 1;
        return 0;
    }
    return 1;
}

}  // namespace

void send_abort() {
    for (int i = 0; i < ABORT_PAIRS; ++i) {
        send_byte(ENQ);
        send_byte(CAN);
    }
}

int receive_file() {
    hide_cursor();
    key_flush();
    block_size = file_block_size = arq_mode() ? ARQ_BLOCK_SIZE : CRC_BLOCK_SIZE;
    bytes_before = 0;
    expected_block = 0;
    error_count = ERROR_COUNT_START;
    block_count = 0;
    header = FileHeader{};
    output_name.clear();

    if (wait_for_hail() == 0) return 0;
    answer_block(0, 0);
    show_block_check();

    for (;;) {
        // Top of the frame loop.
        if (!carrier_present()) {
            if (expected_block == 0) return 0;
            exit_status = 1;
            output_close();  // the partial file stays, undated
            return 0;
        }
        const int32_t frame_deadline = start_timer(timeouts::FRAME_WAIT);
        int outcome = -1;  // -1 hunting, 0 failed, 1 accepted, 2 fresh deadline
        while (outcome == -1) {
            if (timer_expired(frame_deadline)) {
                outcome = 0;
                break;
            }
            if (key_pressed()) {
                int code = 0;
                // A character key with code 27 is Esc; every other key is dropped.
                if (key_read(&code) == 0 && code == KEY_ESCAPE) abort_transfer("OP Abort");
            }
            const int16_t got = receive_byte(timeouts::HUNT_READ_S);
            // Every read returns at once without carrier: act on the loss now
            // rather than spinning until the frame deadline.
            if (got < 0 && !carrier_present()) {
                outcome = 2;
                break;
            }
            switch (low_byte(got)) {
            case STX:
                if (take_size_notice()) outcome = 2;
                break;
            case EOT:
                if (expected_block != 0 && expected_block <= block_count) break;  // blocks missing
                answer_block(1, expected_block);
                end_time = start_timer(0);
                if (expected_block == 0) {  // no header: the batch is over
                    batch_cleanup();
                    return 0;
                }
                return finish_file();
            case SOH: {
                const uint8_t n = low_byte(receive_byte(timeouts::FRAME_NUMBER_S));
                const uint8_t m = low_byte(receive_byte(timeouts::FRAME_NUMBER_S));
                if (m != uint8_t(n ^ 0xFF)) break;
                show_status("");
                outcome = take_frame(n);
                break;
            }
            default:
                break;
            }
        }
        if (outcome == 0) {
            block_failure();
        } else if (outcome == 1) {
            error_count = 0;
            bytes_before = int32_t(int64_t(expected_block - 1) * block_size);
        }
    }
}
