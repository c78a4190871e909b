#include "protocol/link_bytes.h"

#include "serial/port.h"
#include "protocol/transfer_settings.h"
#include "system/timer.h"

namespace {
int64_t bytes_taken = 0;
}  // namespace

int64_t received_byte_count() { return bytes_taken; }

bool carrier_present() { return (com_port.modem_status & PORT_CARRIER) != 0; }

int send_byte(uint8_t byte) {
    for (;;) {
        if (!carrier_present()) return com_port.modem_status;
        const int free_space = port_put_byte(&com_port, byte);
        if (free_space != -1) return free_space;
        // Ring full: sleep until it drains, however long CTS holds it.
        port_wait(&com_port, 100, PORT_WAIT_TX);
    }
}

void send_bytes(const uint8_t* bytes, int count) {
    for (int i = 0; i < count; ++i) send_byte(bytes[i]);
}

int16_t receive_byte(int seconds) {
    int got = port_get_byte(&com_port);
    if (!(got & PORT_NONE_WAITING)) {
        ++bytes_taken;
        return int16_t(got & 0xFF);
    }
    const int32_t deadline = start_timer(int32_t(seconds) * 100);
    for (;;) {
        got = port_get_byte(&com_port);
        if (!(got & PORT_NONE_WAITING)) {
            ++bytes_taken;
            return int16_t(got & 0xFF);
        }
        if (!carrier_present()) return -1;
        if (timer_expired(deadline)) return -1;
        port_wait(&com_port, timer_remaining(deadline), PORT_WAIT_RX);
    }
}
