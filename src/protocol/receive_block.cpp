// Receiver block reception, failure handling and resynchronisation.
#include "protocol/receive_block.h"

#include <algorithm>
#include <cstdio>

#include "protocol/block_check.h"
#include "protocol/block_state.h"
#include "protocol/line_pace.h"
#include "protocol/link_bytes.h"
#include "protocol/output_file.h"
#include "protocol/transfer_settings.h"
#include "protocol/wait_status.h"
#include "protocol/wire.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "system/keyboard.h"
#include "system/timer.h"

namespace {
constexpr int32_t QUIET_GAP = 1;                   // hundredths without a byte after a flush
constexpr int32_t GATHER_TIME = 2;                 // hundredths a slow line's payload bytes gather, at least
constexpr int32_t GATHER_MOST = 25;                // and at most
constexpr int32_t FAST_BYTES_PER_HUNDREDTH = 512;  // 51 KB/s: above it, no gathering
constexpr int32_t KEY_LOOK = 50;                   // hundredths between looks at the keyboard
constexpr int KEY_ESCAPE = 27;
constexpr int32_t LONE_BYTE_SILENCE = 100;  // hundredths of silence ahead of a lone EOT
}  // namespace

bool escape_pressed(bool streaming) {
    // Looking costs a system call: not once a wake while a payload streams in.
    static bool looked = false;
    static int32_t next_look = 0;
    // (A clock that went back is no reason not to look.)
    if (streaming && looked && !timer_expired(next_look) && timer_remaining(next_look) <= KEY_LOOK) return false;
    looked = true;
    next_look = start_timer(KEY_LOOK);
    if (!key_pressed()) return false;
    int code = 0;
    return key_read(&code) == 0 && code == KEY_ESCAPE;
}

int receive_block(uint8_t* destination, BlockKind kind, BlockRead* read, int32_t until) {
    BlockRead own;
    BlockRead& got = read ? *read : own;
    got = BlockRead{};
    const int32_t length = kind == BlockKind::header ? HEADER_SIZE : block_size;
    if (length < 0 || length > MAX_BLOCK_SIZE) return 0;  // never past the buffer
    int32_t& count = got.taken;
    count = link_take_unread(destination, length);
    const int32_t started = start_timer(0);
    // Ten seconds without a byte at most; on a line whose pace is known,
    // far less: a second plus twice the frame's own time.
    const int32_t gap_limit = std::min(timeouts::PAYLOAD_STALL, pace_quiet_limit(length + FRAME_OVERHEAD));
    int32_t deadline = start_timer(gap_limit);
    int32_t waited_from = started;
    // Bytes that came from the line renew the gap, but a lone EOT after a
    // silence does not: that is the sender repeating its EOT while it
    // waits, and the line carries nothing else.
    const auto came = [&](int32_t from) {
        if (count == from) return;
        const bool lone_eot =
            count - from == 1 && destination[from] == EOT && start_timer(0) - waited_from >= LONE_BYTE_SILENCE;
        if (lone_eot) return;
        // Bytes that came at once (these and those still waiting behind
        // them) took the line that long: the next may be as far behind.
        const int32_t carried = pace_line_time(count - from + port_rx_count(&com_port));
        deadline = start_timer(gap_limit + carried);
        got.heard = true;
        got.heard_until = start_timer(carried);
    };
    // Each gap may last 10 s, but the whole frame is bounded too: bytes
    // that trickle in (an EOT repeated every few seconds behind a frame
    // start that was none, or behind a SizeNotice whose length was damaged)
    // would otherwise keep it waiting for hours. One gap's worth beyond
    // three times the frame's own time at the line speed.
    const int32_t whole = start_timer(timeouts::PAYLOAD_STALL + 3 * length * 1000 / std::max<int32_t>(line_speed, 300));
    while (count < length) {
        // Everything waiting in one call; the port reads past its small
        // ring straight into the block.
        const int32_t before = count;
        count += port_get_block(&com_port, destination + count, length - count);
        came(before);
        if (count == length) break;
        const bool flowing = count > before;
        // On a slow line the bytes still to come gather for their own line
        // time (a quarter second at most) before they are taken: straight
        // after a take while they flow, or once the first has come after a
        // pause. So the receiver wakes a few times a second rather than
        // once a byte; a fast line brings more than that anyway, and its
        // bytes are taken as they come, straight into the block. The byte
        // counter shows the same values, only fewer.
        const int32_t elapsed = start_timer(0) - started;
        const bool slow = elapsed > 0 && count / elapsed < FAST_BYTES_PER_HUNDREDTH;
        waited_from = start_timer(0);
        for (;;) {
            // Bytes that come just as the deadline passes do not save the frame.
            if (timer_expired(deadline)) {
                // As for the frame start: the next wait at this pace is longer.
                if (gap_limit < timeouts::PAYLOAD_STALL) pace_note_frame(gap_limit / 2);
                return 0;
            }
            if (timer_expired(whole)) return 0;
            if (until != 0 && timer_expired(until)) return 0;
            if (!carrier_present()) return 0;
            // The operator is heard while a long frame comes in, too.
            if (escape_pressed(true)) return BLOCK_ESCAPE;
            show_bytes_count(bytes_before + count + 1);
            wait_status("Waiting for more bytes", "asks again", waited_from,
                        earlier_deadline(earlier_deadline(deadline, whole), until));
            int32_t slice = std::min(timer_remaining(deadline), KEY_LOOK);
            if (until != 0) slice = std::min(slice, std::max<int32_t>(timer_remaining(until), 1));
            if (!slow) {
                const int taken = port_await_block(&com_port, destination + count, length - count, slice);
                if (taken > 0) {
                    count += taken;
                    came(count - taken);
                    break;
                }
                continue;
            }
            const int32_t waiting = port_rx_count(&com_port);
            if (flowing || waiting > 0) {
                const int32_t worth_taking = std::min<int32_t>(length - count, RX_RING_SIZE / 2);
                const int32_t short_by = worth_taking - waiting;
                const int32_t gather = std::clamp(pace_line_time(short_by), GATHER_TIME, GATHER_MOST);
                if (short_by > 0) port_wait(&com_port, std::min(gather, slice), 0);
                break;
            }
            port_wait(&com_port, slice, PORT_WAIT_RX);
        }
    }
    const uint16_t check = block_check(destination, size_t(length));
    for (int i = 0; i < 2; ++i) {
        const int16_t byte = receive_byte_within(std::min(timeouts::CHECK_BYTE_S * 100, gap_limit));
        if (byte < 0) return 0;
        got.check[got.check_taken++] = uint8_t(byte);
        got.heard = true;
        got.heard_until = start_timer(pace_line_time(1));
    }
    return (got.check[0] << 8 | got.check[1]) == check ? 1 : 0;
}

void answer_block(Answer kind, int32_t n) {
    send_byte(kind == Answer::completion ? ACK : RESEND);
    send_byte(uint8_t(n & 0xFF));
    send_byte(uint8_t(~n & 0xFF));
}

void answer_again(Answer kind, int32_t n) {
    if (port_unsent(&com_port) == 0) answer_block(kind, n);
}

FailureResult block_failure(Reception& r) {
    block_size = file_block_size;  // a SizeNotice lasts until the next failure
    r.began = true;
    r.candidate_failed = false;
    r.streaming = false;
    // --retries allows more failures in a row while the line still brings
    // frames; a line that brings none ends after as many as by default.
    ++r.error_count;
    if (!r.carried) ++r.idle_count;
    r.carried = false;
    if (r.error_count >= retry_limit || r.idle_count >= DEFAULT_RETRIES) {
        show_status("2 many errors");
        return FailureResult::given_up;
    }
    // The position the request names is on the file, whatever follows.
    if (output_flush() != 0) {
        show_status("Disk write error");
        return FailureResult::write_failed;
    }
    answer_block(Answer::resend, r.expected_block);
    char text[40];
    std::snprintf(text, sizeof text, "Error byte %ld", long(output_length()));
    show_status(text);
    // Asking for the block after the last means only the EOT went missing:
    // the sender answers with EOT ahead of its RecoveryCall.
    bool eot_seen = false;
    switch (resync(r.expected_block, reception_all_in(r), &eot_seen)) {
    case SyncResult::no_answer:
        show_status("No answer from sender");
        return FailureResult::given_up;
    case SyncResult::ready:
        if (eot_seen) return FailureResult::file_complete;
        r.resynced = true;
        return FailureResult::resumed;
    case SyncResult::dtr_dropped:
    case SyncResult::carrier_lost:
        break;
    }
    return FailureResult::resumed;
}

namespace {

// Bytes that reached this end before the ReadySignal went out were sent
// before the sender heard it, and it resends only after it: they are
// stale, whatever they hold, and go unread. (The sender's answer needs the
// ReadySignal to cross the line first.)
void drop_stale_input() {
    port_wait(&com_port, 0, 0);  // the ReadySignal goes to the line now, on a socket too
    static uint8_t stale[4096];
    while (port_get_block(&com_port, stale, int(sizeof stale)) == int(sizeof stale)) {
    }
}

// After the RecoveryCall: the ReadySignal once the line has gone quiet, or
// DTR dropped when it does not within 30 s. Quiet means no byte for a few
// characters' time: on a slow line the ring is empty between two bytes of
// a stream still coming.
SyncResult await_quiet_line() {
    const int32_t quiet = start_timer(timeouts::QUIET_WAIT);
    const int32_t gap = std::max(QUIET_GAP, pace_quiet_gap());
    for (;;) {
        if (port_rx_count(&com_port) != 0) {
            port_flush_rx(&com_port);
        } else if (port_wait(&com_port, gap, PORT_WAIT_RX) == 0 && port_rx_count(&com_port) == 0) {
            send_byte(ReadySignal);
            drop_stale_input();
            return SyncResult::ready;
        }
        if (timer_expired(quiet)) {
            port_set_dtr(&com_port, false);  // makes a modem hang up
            return SyncResult::dtr_dropped;
        }
    }
}

}  // namespace

SyncResult resync(int32_t n, bool watch_eot, bool* eot_seen) {
    static constexpr int group_timeouts[3] = {timeouts::GROUP_FIRST_S, timeouts::GROUP_NEXT_S, timeouts::GROUP_NEXT_S};
    int32_t repeat = 1;
    int32_t deadline = start_timer(timeouts::RESYNC_REPEAT);
    // A sender behind a long queue is still talking: the bound counts from
    // its last byte, within a hard limit for one that talks and never calls.
    int32_t silence = start_timer(timeouts::RESYNC_LIMIT);
    const int32_t limit = start_timer(timeouts::RESYNC_HARD_LIMIT);
    link_forget_unread();  // the sender rewinds: nothing read so far counts
    // The last three bytes read: the RecoveryCall is found at any offset,
    // also behind a stray byte (the tail of a frame, or an EOT).
    uint8_t last[3] = {0xFF, 0xFF, 0xFF};
    int32_t heard = start_timer(0);  // the sender's last byte, or the start
    while (carrier_present()) {
        // Read in groups of three, which sets the pace of the repeats: every
        // 4 s on a silent line, every 1.5 s while bytes keep coming.
        for (int timeout : group_timeouts) {
            const int16_t got = receive_byte(timeout);
            if (got >= 0) {
                silence = start_timer(timeouts::RESYNC_LIMIT);
                heard = start_timer(0);
            }
            char what[24] = "No answer";
            if (repeat > 1) std::snprintf(what, sizeof what, "Sync %d", int(repeat));
            wait_status(what, "gives up", heard, earlier_deadline(silence, limit));
            if (watch_eot && got == EOT) *eot_seen = true;
            last[0] = last[1];
            last[1] = last[2];
            last[2] = low_byte(got);  // a time-out reads as 0xFF
            if (last[0] == RecoveryCall[0] && last[1] == RecoveryCall[1] && last[2] == RecoveryCall[2])
                return await_quiet_line();
        }
        if (timer_expired(silence) || timer_expired(limit)) return SyncResult::no_answer;
        if (timer_expired(deadline)) {
            ++repeat;
            char text[40];
            std::snprintf(text, sizeof text, "Sync %d", int(repeat));
            show_status(text);
            answer_again(Answer::resend, n);
            deadline = start_timer(timeouts::RESYNC_REPEAT);
        }
    }
    return SyncResult::carrier_lost;
}
