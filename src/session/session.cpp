#include "session/session.h"

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/link_bytes.h"
#include "protocol/output_file.h"
#include "protocol/receiver.h"
#include "protocol/reception.h"
#include "protocol/sender.h"
#include "protocol/wire.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/pause.h"
#include "session/send_list.h"
#include "session/settings.h"
#include "session/shutdown.h"
#include "system/signals.h"
#include "system/timer.h"

namespace {
// 0.1 s from the port's opening: the receiver lets the line settle that
// long before it looks at it. A listening TCP line opens when it starts to
// listen, so the wait for the caller counts towards it.
int32_t line_settled = 0;
bool line_opened = false;

// The first look at the carrier, before anything is sent or received: a
// line without it ends the run at once, which the exit code alone does not
// explain. The usual cause is a cable or an adapter without DCD.
void explain_missing_carrier() {
    if (line_opened && !port_local && !carrier_present())
        end_process_note("pcord: no carrier on the line; a three-wire line needs --local\n");
}
}  // namespace

void open_com_port() {
    line_settled = start_timer(10);
    const int32_t rate = port_bits_per_second();
    const bool crc = !arq_mode();
    port_set_buffers(&com_port, RX_RING_SIZE, crc ? TX_RING_CRC : TX_RING_ARQ);
    // Half the blocks an 8-bit number tells apart, frames and all.
    port_set_lead_limit(&com_port, LEAD_BLOCKS * ((crc ? CRC_BLOCK_SIZE : ARQ_BLOCK_SIZE) + FRAME_OVERHEAD));
    line_opened = port_open(&com_port, port_path.c_str(), rate, port_local ? PORT_LOCAL : 0) == 0;
    if (!line_opened) {
        // With the line on standard output, only protocol bytes may go there.
        std::FILE* out = port_path == "-" ? stderr : stdout;
        std::fputs("ERROR!, can not open Com port\n", out);
        std::fflush(out);
    }
    port_set_drop_bad_bytes(&com_port, true);
    port_set_handshake(&com_port, PORT_HANDSHAKE_CTS);
    port_set_xon_xoff(&com_port, 0);
}

bool wait_for_ack() {
    const int32_t deadline = start_timer(timeouts::BATCH_ACK_WAIT);
    while (!timer_expired(deadline)) {
        if (receive_byte(0) == ACK) {
            // The rest of the answer (0x00, 0xFF) is taken too: left unread
            // it would reach a host that gets the line back after the run.
            const int16_t n = receive_byte(timeouts::PAIR_BYTE_S);
            const int16_t m = receive_byte(timeouts::PAIR_BYTE_S);
            // A CompletionAck for the last file again (the receiver answers
            // a repeated EOT, and a batch end whose HAIL was damaged reads
            // as one) does not answer the batch end.
            const bool other_ack = n > 0 && m >= 0 && m == 0xFF - n;
            if (!other_ack) return true;
        }
        if (!carrier_present() && port_rx_count(&com_port) == 0) return false;  // nothing more can come
        port_wait(&com_port, timer_remaining(deadline), PORT_WAIT_RX);
    }
    return false;
}

int run_send_session(const SendList& list) {
    explain_missing_carrier();
    SendRun run;
    bool all_confirmed = true;
    const std::vector<std::string> names = batch_header_names(list);
    for (size_t i = 0; i < list.size(); ++i) {
        // A file that goes under a name other than its own says so.
        const bool renamed = names[i] != display_name(list[i]);
        const Sent sent = send_file(list[i].c_str(), names[i].c_str(), run, renamed ? list[i].c_str() : nullptr);
        if (sent != Sent::confirmed) all_confirmed = false;
        // The receiver has gone or given up: nobody takes the rest.
        if (sent == Sent::receiver_gone || sent == Sent::receiver_quit) return 1;
        if (!carrier_present()) {
            // A hang-up once every entry went through is the normal end of a
            // call; anything else left files unsent.
            end_process(all_confirmed && i + 1 == list.size() && exit_status == 0 ? 0 : 1);
        }
    }
    wait_until(start_timer(timeouts::BATCH_PAUSE));
    // Bounded: every file has been confirmed by its CompletionAck already,
    // so a receiver that never answers the batch end changes no outcome.
    const int32_t limit = start_timer(timeouts::BATCH_END_LIMIT);
    for (;;) {
        port_put_byte(&com_port, BatchEnd[0]);
        port_put_byte(&com_port, BatchEnd[1]);
        if (wait_for_ack()) break;
        if (!carrier_present()) break;
        if (timer_expired(limit)) {
            show_status("Batch end not acknowledged");
            break;
        }
    }
    return exit_status;
}

int run_receive_session() {
    output_run_start();
    wait_until(line_settled);
    explain_missing_carrier();
    if (!carrier_present()) exit_status = 1;
    ReceiveRun run;
    Received last = Received::stopped;
    do {
        last = receive_file(&run);
    } while (last == Received::file && carrier_present());
    // Ended by a signal: the sender is told, rather than left streaming to
    // nobody until its own limits run out.
    if (last != Received::batch_over && signal_terminate_requested()) send_abort_at_termination();
    end_process_removed(run.removed);
    return exit_status;
}
