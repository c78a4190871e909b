// Placeholder until the termios port lands: every open fails.
#include <poll.h>

#include "serial/port.h"

// Stands in for a serial line with no device and no queues behind it: reads find nothing, writes
// are refused with -1, and only port_wait takes any time.
int port_set_buffers(AsyncPort*, int, int) { return 1; }
int port_open(AsyncPort* port, const char*, const char*, unsigned) {
    // Zero leaves PORT_CARRIER clear, so a carrier test on this port reads as down.
    port->modem_status = 0;
    return 1;
}
void port_close(AsyncPort*) {}
int port_put_byte(AsyncPort*, uint8_t) { return -1; }
int port_put_block(AsyncPort*, const uint8_t*, int) { return -1; }
int port_get_byte(AsyncPort*) { return PORT_NONE_WAITING; }
int port_get_block(AsyncPort*, uint8_t*, int) { return 0; }
int port_peek(AsyncPort*, int) { return -1; }
int port_rx_count(AsyncPort*) { return 0; }
int port_tx_count(AsyncPort*) { return 0; }
int port_tx_free(AsyncPort*) { return 0; }
void port_flush_rx(AsyncPort*) {}
void port_flush_tx(AsyncPort*) {}
void port_set_dtr(AsyncPort*, bool) {}
void port_set_handshake(AsyncPort*, int) {}
void port_set_xon_xoff(AsyncPort*, int) {}
void port_set_drop_bad_bytes(AsyncPort*, bool) {}
unsigned port_wait(AsyncPort*, int32_t hundredths, unsigned) {
    // With no descriptors poll() just sleeps; 25 hundredths become 250 ms. Negative waits become
    // 0, because poll() takes a negative timeout as endless.
    poll(nullptr, 0, hundredths > 0 ? hundredths * 10 : 0);
    return 0;
}
