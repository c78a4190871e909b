#include "protocol/link_bytes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "system/timer.h"

namespace {
int64_t bytes_taken = 0;
// Given-back bytes: unread[unread_start..] are read next, in order.
std::vector<uint8_t> unread;
size_t unread_start = 0;
}  // namespace

void link_unread(const uint8_t* bytes, int count) {
    if (count <= 0) return;
    unread.erase(unread.begin(), unread.begin() + std::ptrdiff_t(unread_start));
    unread_start = 0;
    unread.insert(unread.begin(), bytes, bytes + count);
}

int link_take_unread(uint8_t* destination, int maximum) {
    const int n = std::min(maximum, link_unread_count());
    if (n <= 0) return 0;
    std::memcpy(destination, unread.data() + unread_start, size_t(n));
    unread_start += size_t(n);
    if (unread_start == unread.size()) link_forget_unread();
    return n;
}

int link_unread_count() { return int(unread.size() - unread_start); }

void link_forget_unread() {
    unread.clear();
    unread_start = 0;
}

int64_t received_byte_count() { return bytes_taken; }

bool carrier_present() { return (com_port.modem_status & PORT_CARRIER) != 0; }

bool transmit_stalled(int32_t since) {
    if (!carrier_present()) return true;
    if (int32_t(uint32_t(start_timer(0)) - uint32_t(since)) < timeouts::TX_STALL_LIMIT) return false;
    show_status("Line stalled");
    port_give_up(&com_port);
    return true;
}

int send_byte(uint8_t byte) {
    int32_t since = 0;
    for (bool full = false;; full = true) {
        if (!carrier_present()) return com_port.modem_status;
        const int free_space = port_put_byte(&com_port, byte);
        if (free_space != -1) return free_space;
        // Ring full: sleep until it drains while CTS holds it, but not for
        // ever: a line that takes nothing for a minute has gone. (The clock
        // is read only then: a frame's bytes are sent by the thousand.)
        if (!full) since = start_timer(0);
        if (transmit_stalled(since)) continue;
        port_wait(&com_port, 100, PORT_WAIT_TX);
    }
}

void send_bytes(const uint8_t* bytes, int count) {
    for (int i = 0; i < count; ++i) send_byte(bytes[i]);
}

int16_t receive_byte(int seconds) { return receive_byte_within(int32_t(seconds) * 100); }

int16_t receive_byte_within(int32_t hundredths) {
    uint8_t again = 0;
    if (link_take_unread(&again, 1) == 1) return again;
    int got = port_get_byte(&com_port);
    if (!(got & PORT_NONE_WAITING)) {
        ++bytes_taken;
        return int16_t(got & 0xFF);
    }
    if (hundredths <= 0) return -1;  // a look, many times a block: no clock
    const int32_t deadline = start_timer(hundredths);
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
