// send_file: one file from the HAIL to the receiver's CompletionAck.
#include "protocol/sender.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/block_state.h"
#include "protocol/frame.h"
#include "protocol/link_bytes.h"
#include "protocol/transfer_log.h"
#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "system/file.h"
#include "system/timer.h"

int32_t next_block = 0;
int32_t done_mark = -1;

namespace {

// The header can describe no file of 2 GiB or more.
constexpr int64_t LARGEST_FILE = INT32_MAX;
// Hundredths between looks at the line while its last bytes drain.
constexpr int32_t COUNT_REFRESH = 25;

// One file's transfer, from the open file to the last block.
struct Transfer {
    FileHandle file = -1;
    bool file_open = false;
    FileHeader header;
    uint8_t header_bytes[HEADER_SIZE] = {};
    int32_t block_count = 0;
    int32_t last_read_block = 0;
    int32_t deadline = 0;
    int64_t heard_by_deadline = 0;  // received_byte_count() when the deadline was set
    int32_t eot_repeat = 0;         // EOT goes again then, while no CompletionAck has come
    int32_t start_time = 0;
};

void set_deadline(Transfer& t, int32_t hundredths) {
    t.deadline = start_timer(hundredths);
    t.heard_by_deadline = received_byte_count();
}

void close_file(Transfer& t) {
    if (t.file_open) file_close(t.file);
    t.file_open = false;
}

// The transfer failed: a time-out or carrier loss.
Sent fail(Transfer& t) {
    close_file(t);
    exit_status = 1;
    return Sent::failed;
}

// The deadline in force has passed. A receiver that answered earlier in the
// run and said nothing at all since the deadline was set has gone (on a
// line without carrier nothing else tells): the rest of the batch is not
// tried.
Sent time_out(Transfer& t, const SendRun& run) {
    fail(t);
    if (!run.peer_answered || received_byte_count() != t.heard_by_deadline) return Sent::failed;
    show_status("Receiver not answering");
    return Sent::receiver_gone;
}

// The receiver has given up: what is queued for it is dropped, so that the
// end of the run does not wait for the line to carry it (a 16 KB frame at
// 19200 takes 8.5 s).
Sent receiver_quit(Transfer& t) {
    port_flush_tx(&com_port);
    fail(t);
    show_status("Receiver aborted");
    return Sent::receiver_quit;
}

// The file cannot go: nothing more is sent for it and the batch goes on.
// The user is told which file and why.
bool skip(Transfer& t, const char* path, const char* reason) {
    close_file(t);
    const std::string text = std::string(path) + ": " + reason + ", skipped";
    show_notice(text.c_str());
    exit_status = 1;
    return false;
}

// Sends block next_block (the header for 0, then the data block that
// follows it). False when the carrier is lost.
bool send_next_block(Transfer& t) {
    if (!carrier_present()) return false;
    process_replies(t.block_count);
    if (next_block == 0) {
        send_frame(t.header_bytes, 0);
        next_block = 1;
        t.start_time = start_timer(0);
    }
    process_replies(t.block_count);
    // A request for block 0 just now: the header goes again on the next
    // pass (there is no data block 0 to read).
    if (next_block == 0) return true;

    if (t.last_read_block + 1 != next_block) {
        // Set back by a ResendRequest: read from the block asked for. The
        // offset stays below the file's length, itself below 2 GiB.
        const int64_t offset = int64_t(next_block - 1) * file_block_size;
        int32_t position = 0;
        if (file_seek(t.file, 0, int32_t(offset), &position) != 0) {
            // The blocks that follow would be wrong: drop DTR so that the
            // modem ends the call and the carrier test ends the transfer.
            port_set_dtr(&com_port, false);
        }
    }
    t.last_read_block = next_block;

    // The file's bytes before this block, for the byte counter: a block
    // asked for again counts from its own place.
    bytes_before = int32_t(std::min<int64_t>(int64_t(next_block - 1) * file_block_size, t.header.file_length));
    int32_t count = 0;
    if (file_read(t.file, block_size, block_buffer, &count) != 0) count = 0;
    if (count < block_size) {
        send_size_notice(count);
        block_size = count;
        send_frame(block_buffer, next_block);
        block_size = file_block_size;
    } else {
        send_frame(block_buffer, next_block);
    }

    // For the byte counter only; at most the file's length, so that the
    // last block of a file near 2 GiB cannot overflow it.
    const int64_t before = int64_t(next_block) * block_size;
    bytes_before = int32_t(before < t.header.file_length ? before : t.header.file_length);
    ++next_block;
    process_replies(t.block_count);
    process_replies(t.block_count);
    done_mark = next_block - 1;
    if (next_block > t.block_count) {
        send_byte(EOT);
        done_mark = t.block_count;
        set_deadline(t, timeouts::COMPLETION_WAIT);
        t.eot_repeat = start_timer(timeouts::EOT_REPEAT);
        show_carried_count(t.header.file_length, true);
    }
    process_replies(t.block_count);
    return true;
}

// Everything is out: sleeps until the receiver speaks, the carrier drops or
// the deadline passes; while the line still carries the file's last bytes
// the count follows it. A CompletionAck that was damaged on the way would
// leave both ends waiting, so while none has come the EOT goes again every
// few seconds once the line has taken what was queued; a receiver answers
// a repeated EOT of a file it has confirmed with the same CompletionAck.
// The repeats do not renew the deadline.
void await_completion(Transfer& t) {
    const bool draining = port_unsent(&com_port) > 0;
    int32_t wait = std::min(timer_remaining(t.deadline), timer_remaining(t.eot_repeat));
    if (draining) wait = std::min(wait, COUNT_REFRESH);
    port_wait(&com_port, wait, PORT_WAIT_RX);
    if (draining) show_carried_count(t.header.file_length, true);
    if (port_rx_count(&com_port) != 0 || !timer_expired(t.eot_repeat)) return;
    if (port_unsent(&com_port) == 0) send_byte(EOT);
    t.eot_repeat = start_timer(timeouts::EOT_REPEAT);
}

// Opens the file and builds its header. False when the file is skipped.
bool prepare(Transfer& t, const char* path, const char* name, const char* renamed_from) {
    // Read-only access: a file that may not be written is still sent.
    const int opened = file_open(path, 0, &t.file);
    if (opened != 0) return skip(t, path, file_error_text(opened));
    t.file_open = true;

    int64_t size = 0;
    const int sized = file_size(path, &size);
    if (sized != 0) return skip(t, path, file_error_text(sized));
    if (size > LARGEST_FILE) return skip(t, path, "File too large");

    uint16_t date = 0;
    uint16_t time = 0;
    if (file_get_time(t.file, &date, &time) != 0) date = time = 0;
    t.header.file_length = int32_t(size);
    t.header.file_date = date;
    t.header.file_time = time;

    file_block_size = block_size = fit_block_size(t.header.file_length, arq_mode());
    t.header.data_block_size = uint16_t(block_size);
    std::strncpy(t.header.file_name, name, 16);
    std::memcpy(t.header.sender_id, SENDER_ID, sizeof SENDER_ID);
    t.block_count = count_blocks(t.header.file_length, block_size);
    header_encode(t.header, t.header_bytes);

    bytes_before = 0;
    // The path as the log writes it: no control byte reaches the terminal.
    const std::string from = renamed_from ? printable_name(renamed_from) : "";
    show_file_name(t.header.file_name, from.c_str());
    show_file_size(t.header.file_length, false);
    show_transfer_time(t.header.file_length, line_speed);
    return true;
}

}  // namespace

Sent send_file(const char* path, const char* name, SendRun& run, const char* renamed_from) {
    if (!carrier_present()) return Sent::carrier_lost;
    send_byte(HAIL);
    file_block_size = block_size = arq_mode() ? ARQ_BLOCK_SIZE : CRC_BLOCK_SIZE;
    show_block_check(mode_name());
    replies_reset();

    // An empty path names no file: skipped like one that cannot be opened,
    // before anything but the HAIL has gone out.
    Transfer t;
    if (!path || !*path) {
        skip(t, "\"\"", "empty file name");
        return Sent::skipped;
    }
    if (!prepare(t, path, name ? name : "", renamed_from)) return Sent::skipped;

    done_mark = -1;
    next_block = 0;
    t.last_read_block = 0;
    set_deadline(t, timeouts::START_WAIT);

    // The start signal: HAIL again after every stray byte and every 5 s of
    // silence, for at most 60 s. The user sees what holds the file up: at
    // once before the receiver has first answered, else once it is late.
    int16_t got = -1;
    if (!run.peer_answered) show_status("Waiting for receiver");
    for (;;) {
        if (got == RESEND) break;
        if (timer_expired(t.deadline)) return time_out(t, run);
        got = receive_reply_byte(timeouts::HAIL_READ_S);
        if (got < 0 && run.peer_answered) show_status("Waiting for receiver");
        if (receiver_gave_up()) return receiver_quit(t);
        if (got == RESEND && !start_signal_follows()) got = -1;
        if (got != RESEND) send_byte(HAIL);
        if (!carrier_present()) {
            // Not a failure of this file: the session ends the run.
            close_file(t);
            return Sent::carrier_lost;
        }
    }
    run.peer_answered = true;
    port_flush_rx(&com_port);

    while (done_mark <= t.block_count) {
        if (receiver_gave_up()) return receiver_quit(t);
        if (!carrier_present()) return fail(t);
        if (timer_expired(t.deadline)) return time_out(t, run);
        while (next_block <= t.block_count && !receiver_gave_up()) {
            if (!send_next_block(t)) return fail(t);
        }
        process_replies(t.block_count);
        if (next_block > t.block_count && done_mark <= t.block_count && port_rx_count(&com_port) == 0 &&
            !receiver_gave_up())
            await_completion(t);
    }

    const int32_t end_time = start_timer(0);
    show_bytes_count(t.header.file_length);  // every byte is in
    close_file(t);
    log_transfer(LogSide::sender, t.header.file_name, t.header.file_length, t.start_time, end_time, renamed_from);
    return Sent::confirmed;
}
