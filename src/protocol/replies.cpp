// process_replies: the receiver's ResendRequests and CompletionAcks, and the
// recovery handshake a ResendRequest starts.
#include "protocol/link_bytes.h"
#include "protocol/sender.h"
#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "system/timer.h"

namespace {

// Bytes from the receiver, read through a lookahead of two: when the two
// bytes after a kind byte turn out not to complete a reply, they are read
// again as bytes of their own. So a stray byte in front of a reply never
// costs the reply, and a number byte 0x01 is never taken for the
// ReadySignal.
struct ReplyReader {
    int16_t held[2] = {};
    int count = 0;
};
ReplyReader reader;

// The AbortSignal (ENQ, CAN, over and over): the receiver gives up. The
// receiver sends ENQ in nothing else, so a few pairs in a row are enough.
int abort_run = 0;  // bytes of ENQ, CAN pairs in a row
bool abort_heard = false;

// One byte of the watch for the AbortSignal: ENQ CAN pairs in a row, `run`
// bytes of them so far. True once enough pairs have come.
bool abort_step(int& run, int16_t byte) {
    const uint8_t due = run % 2 == 0 ? ENQ : CAN;
    if (byte == due) return ++run >= 2 * ABORT_PAIRS_HEARD;
    run = byte == ENQ ? 1 : 0;
    return false;
}

void watch_abort(int16_t got) {
    if (abort_step(abort_run, got)) abort_heard = true;
}

int16_t take(int seconds) {
    if (reader.count > 0) {
        const int16_t got = reader.held[0];
        reader.held[0] = reader.held[1];
        --reader.count;
        return got;
    }
    const int16_t got = receive_byte(seconds);
    if (got >= 0) watch_abort(got);
    return got;
}

// Puts bytes back to be read next, in their order; a time-out is no byte.
// Only the two bytes just taken come back, so at most two are ever held.
void put_back(int16_t first, int16_t second) {
    int16_t bytes[2];
    int n = 0;
    if (first >= 0) bytes[n++] = first;
    if (second >= 0) bytes[n++] = second;
    for (int i = reader.count - 1; i >= 0; --i) reader.held[i + n] = reader.held[i];
    for (int i = 0; i < n; ++i) reader.held[i] = bytes[i];
    reader.count += n;
}

bool waiting() { return reader.count > 0 || port_rx_count(&com_port) != 0; }

void discard_waiting() {
    reader.count = 0;
    port_flush_rx(&com_port);
}

// After a kind byte: its number and complement within `seconds` each.
// True, with *n, when they form a valid reply (a byte that does not come
// counts as 0xFF); otherwise they are put back.
bool reply_follows(int seconds, uint8_t* n) {
    const int16_t first = take(seconds);
    const int16_t second = take(seconds);
    if (low_byte(second) == uint8_t(0xFF - low_byte(first))) {
        *n = low_byte(first);
        return true;
    }
    put_back(first, second);
    return false;
}

// The block a reply's number byte names: the greatest block not above
// next_block whose low 8 bits are n. Negative when n names a block after
// next_block early in a file.
int32_t widen(uint8_t n) { return next_block - int32_t(uint32_t(next_block - n) & 0xFF); }

enum class Recovery { carry_on, leave };

// A valid ResendRequest for block k: discard what is queued, set the sender
// back (or repeat EOT for the block after the last), then call the receiver
// back and wait for its ReadySignal.
Recovery recover(int32_t k, int32_t block_count) {
    discard_waiting();
    port_flush_tx(&com_port);
    // The EOT does not renew the completion deadline.
    if (block_count < next_block && k > block_count) {
        send_byte(EOT);
    } else {
        next_block = k;
    }
    done_mark = k - 1;
    discard_waiting();
    send_bytes(RecoveryCall, 3);

    const int32_t limit = start_timer(timeouts::READY_WAIT);
    int32_t repeat = start_timer(timeouts::RECOVERY_REPEAT);
    show_status("Error Recovery Enabled");
    for (;;) {
        if (timer_expired(limit)) return Recovery::carry_on;
        if (!carrier_present()) return Recovery::leave;
        const int16_t got = take(timeouts::RECOVERY_READ_S);
        if (abort_heard) return Recovery::leave;
        // Whatever follows the ReadySignal is new (the receiver sends a
        // CompletionAck right behind it when the EOT came in the meantime):
        // it is read, not discarded.
        if (got == ReadySignal) return Recovery::leave;
        if (got != RESEND && got != ACK) continue;  // every other byte is dropped
        // A whole reply is taken as one, so that its number byte is never
        // read as the ReadySignal.
        uint8_t n = 0;
        reply_follows(timeouts::PAIR_BYTE_S, &n);
        // The receiver repeats its request until it hears the call.
        if (got == RESEND && timer_expired(repeat)) {
            send_bytes(RecoveryCall, 3);
            repeat = start_timer(timeouts::RECOVERY_REPEAT);
        }
    }
}

}  // namespace

void replies_reset() {
    reader.count = 0;
    abort_run = 0;
    abort_heard = false;
}

bool receiver_gave_up() { return abort_heard; }

bool abort_waiting(int* looked, int* run) {
    // The same watch as for the bytes taken, over bytes not taken yet.
    for (int byte = 0; !abort_heard && (byte = port_peek(&com_port, *looked)) >= 0; ++*looked)
        if (abort_step(*run, int16_t(byte))) abort_heard = true;
    return abort_heard;
}

int16_t receive_reply_byte(int seconds) { return take(seconds); }

bool start_signal_follows() {
    uint8_t n = 0;
    // A ResendRequest for a block of the file before (the receiver still
    // asking for it) is no start signal; a "C" whose pair is damaged still is.
    return !reply_follows(timeouts::PAIR_BYTE_S, &n) || n == 0;
}

void process_replies(int32_t block_count) {
    do {
        // A poll that finds nothing reads as 0xFF, like any other stray byte.
        const uint8_t kind = low_byte(take(0));
        if (abort_heard) return;
        if (kind != RESEND && kind != ACK) continue;
        uint8_t n = 0;
        if (!reply_follows(timeouts::REPLY_BYTE_S, &n)) continue;
        const int32_t k = widen(n);
        if (k < 0 || k > block_count + 1) continue;
        if (kind == ACK) {
            done_mark = k;
        } else if (recover(k, block_count) == Recovery::leave) {
            return;
        }
    } while (waiting());
}
