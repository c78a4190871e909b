#include "protocol/frame.h"

#include <algorithm>

#include "protocol/block_check.h"
#include "protocol/block_state.h"
#include "protocol/link_bytes.h"
#include "protocol/sender.h"
#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "system/timer.h"

namespace {
constexpr int32_t COUNT_INTERVAL = 10;  // hundredths between Bytes Count refreshes
int32_t count_shown_at = 0;
bool count_shown = false;
}  // namespace

void show_carried_count(int32_t handed, bool now) {
    const int32_t at = start_timer(0);
    if (!now && count_shown && int32_t(uint32_t(at) - uint32_t(count_shown_at)) < COUNT_INTERVAL) return;
    count_shown_at = at;
    count_shown = true;
    // The queue holds the frames' own bytes too: the count errs low by those.
    const int64_t carried = int64_t(handed) - port_unsent(&com_port);
    show_bytes_count(int32_t(std::max<int64_t>(carried, 0)));
}

void send_size_notice(int32_t length) {
    send_bytes(SizeNoticeLead, 3);
    send_byte(uint8_t(length / 256));
    send_byte(uint8_t(length % 256));
}

void send_frame(const uint8_t* payload, int32_t block_number) {
    const int32_t length = block_number == 0 ? HEADER_SIZE : block_size;
    const uint8_t number = uint8_t(block_number & 0xFF);
    send_byte(SOH);
    send_byte(number);
    send_byte(uint8_t(0xFF - number));
    show_status("");

    if (port_put_block(&com_port, payload, length) == -1) {
        // The ring holds earlier frames: feed the payload as room appears.
        // Queuing the bytes that fit in one go is the same as queuing them
        // one at a time; the checks below run each time a byte does not fit.
        int32_t queued = 0;
        int32_t since = start_timer(0);  // the last time the ring took bytes
        int looked = 0, abort_run = 0;   // the receive ring's bytes looked at for the AbortSignal
        while (queued < length) {
            const int room = port_tx_free(&com_port);
            if (room > 0) {
                const int32_t run = std::min<int32_t>(room, length - queued);
                if (port_put_block(&com_port, payload + queued, run) != -1) {
                    queued += run;
                    since = start_timer(0);
                    continue;
                }
            }
            show_carried_count(bytes_before + queued);
            if (transmit_stalled(since)) return;  // also true once the carrier is lost
            if (port_peek(&com_port, 0) == RESEND) {
                show_status("Possible Rcv Error");
                port_flush_tx(&com_port);
                return;
            }
            // A frame takes seconds on a slow line: a receiver that gives
            // up is heard now, not after it.
            if (abort_waiting(&looked, &abort_run)) return;
            // Wake on room, or on a first received byte: the watch looks at
            // the oldest byte only, so bytes behind it change nothing but
            // the AbortSignal, which is looked for at least four times a
            // second while they wait.
            const bool none_waiting = port_rx_count(&com_port) == 0;
            port_wait(&com_port, none_waiting ? 100 : 25, PORT_WAIT_TX | (none_waiting ? PORT_WAIT_RX : 0));
        }
    }
    const uint16_t check = block_check(payload, size_t(length));
    send_byte(uint8_t(check >> 8));
    send_byte(uint8_t(check & 0xFF));
    if (block_number != 0) show_carried_count(bytes_before + length);
}
