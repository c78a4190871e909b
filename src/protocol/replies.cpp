// process_replies: the receiver's ResendRequests and CompletionAcks, and the
// recovery handshake a ResendRequest starts.
#include "protocol/link_bytes.h"
#include "protocol/sender.h"
#include "protocol/wire.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/settings.h"
#include "session/timer.h"

namespace {

// The block a reply's number byte names: the greatest block not above
// next_block whose low 8 bits are n. Negative when n names a block after
// next_block early in a file.
int32_t widen(uint8_t n) { return next_block - int32_t(uint32_t(next_block - n) & 0xFF); }

enum class Recovery { carry_on, leave };

// A valid ResendRequest for block k: discard what is queued, set the sender
// back (or repeat EOT for the block after the last), then call the receiver
// back and wait for its ReadySignal.
Recovery recover(int32_t k, int32_t block_count) {
    port_flush_rx(&com_port);
    port_flush_tx(&com_port);
    // The EOT does not renew the completion deadline.
    if (block_count < next_block && k > block_count) {
        send_byte(EOT);
    } else {
        next_block = k;
    }
    done_mark = k - 1;
    port_flush_rx(&com_port);
    send_bytes(RecoveryCall, 3);

    const int32_t limit = start_timer(timeouts::READY_WAIT);
    int32_t repeat = start_timer(timeouts::RECOVERY_REPEAT);
    show_status("Error Recovery Enabled");
    for (;;) {
        if (timer_expired(limit)) return Recovery::carry_on;
        if (!carrier_present()) return Recovery::leave;
        const uint8_t got = uint8_t(receive_byte(timeouts::RECOVERY_READ_S));
        if (got == ReadySignal) {
            port_flush_rx(&com_port);
            return Recovery::leave;
        }
        // The receiver repeats its request until it hears the call.
        if (got == RESEND && timer_expired(repeat)) {
            send_bytes(RecoveryCall, 3);
            repeat = start_timer(timeouts::RECOVERY_REPEAT);
        }
    }
}

}  // namespace

void process_replies(int32_t block_count) {
    do {
        // A poll that finds nothing reads as 0xFF, like any other stray byte.
        const uint8_t kind = uint8_t(receive_byte(0));
        if (kind != RESEND && kind != ACK) continue;
        // A byte that does not come counts as 0xFF.
        const uint8_t n = uint8_t(receive_byte(timeouts::REPLY_BYTE_S));
        const uint8_t m = uint8_t(receive_byte(timeouts::REPLY_BYTE_S));
        if (m != uint8_t(0xFF - n)) continue;
        const int32_t k = widen(n);
        if (k < 0 || k > block_count + 1) continue;
        if (kind == ACK) {
            done_mark = k;
        } else if (recover(k, block_count) == Recovery::leave) {
            return;
        }
    } while (port_rx_count(&com_port) != 0);
}
