// Scripted serial port and settable clock (see scripted_line.h).
#include <algorithm>

#include "serial/port.h"
#include "support/scripted/scripted_line.h"
#include "system/clock.h"

namespace {

ScriptedLine the_line;
int32_t fake_now = 100000;

// Clock readings compare by their wrapped difference, as the timers do.
int32_t since(int32_t now, int32_t then) { return int32_t(uint32_t(now) - uint32_t(then)); }

void refresh_status(AsyncPort* port) {
    ScriptedLine& line = the_line;
    if (line.hangup_at >= 0 && since(fake_now, line.hangup_at) >= 0) line.carrier = false;
    if (port) port->modem_status = (line.opened && line.carrier) ? PORT_CARRIER : 0;
}

// The list is sorted by time, so looking at the front is enough. A delivery that falls due without
// a carrier is removed all the same, its bytes lost.
void deliver_due() {
    ScriptedLine& line = the_line;
    auto due = [](const ScriptedLine::Delivery& d) { return since(fake_now, d.at) >= 0; };
    while (!line.scheduled.empty() && due(line.scheduled.front())) {
        const auto& bytes = line.scheduled.front().bytes;
        if (line.carrier) line.rx.insert(line.rx.end(), bytes.begin(), bytes.end());
        line.scheduled.erase(line.scheduled.begin());
    }
}

// Moves bytes from the transmit ring to the line in step with the clock. Credit is hundredths
// times cps, and a byte costs 100: at 240 cps one hundredth earns 240, which sends 2 bytes and
// carries 40 over, so the third hundredth in a row sends 3.
void drain_tx() {
    ScriptedLine& line = the_line;
    if (!line.carrier || line.cts_low) {
        // Time spent blocked must not earn credit, or a burst would follow once the line is free
        // again.
        line.last_drain = fake_now;
        return;
    }
    if (line.cps == 0) {
        line.sent.insert(line.sent.end(), line.tx.begin(), line.tx.end());
        line.tx.clear();
    } else {
        line.drain_credit += int64_t(since(fake_now, line.last_drain)) * line.cps;
        while (!line.tx.empty() && line.drain_credit >= 100) {
            line.sent.push_back(line.tx.front());
            line.tx.pop_front();
            line.drain_credit -= 100;
        }
        // An idle ring saves up nothing for later bytes.
        if (line.tx.empty()) line.drain_credit = 0;
    }
    line.last_drain = fake_now;
}

void call_peer() {
    ScriptedLine& line = the_line;
    // The in_peer guard keeps a peer that itself calls port functions from being entered again.
    if (!line.peer || line.in_peer) return;
    line.in_peer = true;
    line.peer(line);
    line.in_peer = false;
    line.sent_seen = line.sent.size();
}

// Brings the line up to the present clock reading. Draining precedes the peer call so that the
// peer sees the newest bytes, and the second deliver_due picks up replies it scheduled with no
// delay. The carrier is checked after the first deliveries, so bytes due at the very moment of a
// hang-up still arrive.
void pump(AsyncPort* port) {
    drain_tx();
    deliver_due();
    refresh_status(port);
    if (the_line.sent.size() != the_line.sent_seen) call_peer();
    deliver_due();
    refresh_status(port);
}

int rx_waiting() { return std::min<int>(the_line.rx.size(), the_line.rx_size); }

}  // namespace

ScriptedLine& scripted_line() { return the_line; }

void scripted_reset(int32_t now) {
    the_line = ScriptedLine{};
    fake_now = now;
    the_line.last_drain = now;
}

void fake_clock_set(int32_t now) { fake_now = now; }
void fake_clock_advance(int32_t hundredths) { fake_now = int32_t(uint32_t(fake_now) + uint32_t(hundredths)); }
int32_t fake_clock_now() { return fake_now; }
int32_t clock_now() { return fake_now; }

void ScriptedLine::deliver(std::initializer_list<uint8_t> bytes) {
    if (carrier) rx.insert(rx.end(), bytes.begin(), bytes.end());
}
void ScriptedLine::deliver(const std::vector<uint8_t>& bytes) {
    if (carrier) rx.insert(rx.end(), bytes.begin(), bytes.end());
}
void ScriptedLine::deliver_after(int32_t delay, const std::vector<uint8_t>& bytes) {
    Delivery d{int32_t(uint32_t(fake_now) + uint32_t(delay)), bytes};
    // upper_bound puts a delivery behind others due at the same time, so bytes scheduled in order
    // arrive in order.
    auto at = std::upper_bound(scheduled.begin(), scheduled.end(), d,
                               [](const Delivery& a, const Delivery& b) { return since(a.at, b.at) < 0; });
    scheduled.insert(at, d);
}

int port_set_buffers(AsyncPort*, int rx_size, int tx_size) {
    the_line.rx_size = rx_size;
    the_line.tx_size = tx_size;
    return 1;
}

// The scripted line holds only its ring.
int port_set_lead_limit(AsyncPort*, int) { return 1; }

int port_open(AsyncPort* port, const char*, int32_t bits_per_second, unsigned) {
    the_line.opened = true;
    the_line.bits_per_second = bits_per_second;
    the_line.last_drain = fake_now;
    refresh_status(port);
    return 0;
}

void port_restore_in_emergency(AsyncPort*) {}

void port_give_up(AsyncPort* port) {
    the_line.carrier = false;
    port->modem_status = 0;
}

// Bypasses the ring and its pace: queued bytes are dropped and these reach the line at once. There
// is no pump here, so the peer learns of them at a later port call.
void port_send_last(AsyncPort*, const uint8_t* bytes, int count) {
    if (the_line.hangup_at >= 0 && since(fake_now, the_line.hangup_at) >= 0) return;
    the_line.tx.clear();
    the_line.sent.insert(the_line.sent.end(), bytes, bytes + count);
}

void port_close(AsyncPort* port) {
    pump(port);
    // Let the queued bytes go, as the real port does while the carrier is up.
    while (!the_line.tx.empty() && the_line.carrier) {
        fake_clock_advance(1);
        pump(port);
    }
    the_line.opened = false;
    if (port) port->modem_status = 0;
}

int port_put_byte(AsyncPort* port, uint8_t byte) {
    pump(port);
    if (int(the_line.tx.size()) >= the_line.tx_size) return -1;
    the_line.tx.push_back(byte);
    // Measured before the second pump drains anything: 0 means the byte went in and filled the
    // ring, while -1 above means it was refused.
    int free_space = the_line.tx_size - int(the_line.tx.size());
    pump(port);
    return free_space;
}

int port_put_block(AsyncPort* port, const uint8_t* bytes, int length) {
    pump(port);
    if (int(the_line.tx.size()) + length > the_line.tx_size) return -1;
    the_line.tx.insert(the_line.tx.end(), bytes, bytes + length);
    int free_space = the_line.tx_size - int(the_line.tx.size());
    pump(port);
    return free_space;
}

int port_get_byte(AsyncPort* port) {
    pump(port);
    if (rx_waiting() == 0) return PORT_NONE_WAITING;
    uint8_t byte = the_line.rx.front();
    the_line.rx.pop_front();
    return byte;
}

int port_get_block(AsyncPort* port, uint8_t* destination, int maximum) {
    pump(port);
    int n = std::min(rx_waiting(), maximum);
    for (int i = 0; i < n; ++i) {
        destination[i] = the_line.rx.front();
        the_line.rx.pop_front();
    }
    return n;
}

// Waits for the first byte, not for `maximum` of them, so a short block is normal; 0 means the
// time ran out or the carrier went.
int port_await_block(AsyncPort* port, uint8_t* destination, int maximum, int32_t hundredths) {
    if (port_wait(port, hundredths, PORT_WAIT_RX) == 0) return 0;
    return port_get_block(port, destination, maximum);
}

int port_peek(AsyncPort* port, int n) {
    pump(port);
    if (n < 0 || n >= rx_waiting()) return -1;
    return the_line.rx[n];
}

int port_rx_count(AsyncPort* port) {
    pump(port);
    return rx_waiting();
}

int port_tx_count(AsyncPort* port) {
    pump(port);
    return int(the_line.tx.size());
}

int port_tx_free(AsyncPort* port) {
    pump(port);
    return the_line.tx_size - int(the_line.tx.size());
}

// The transmit ring is the whole queue: what has left it is on the line.
int port_unsent(AsyncPort* port) {
    pump(port);
    return the_line.opened ? int(the_line.tx.size()) : 0;
}

// A pipe's.
int port_input_buffer(AsyncPort*) { return the_line.opened ? 65536 : 0; }

// The pump first brings in bytes already due, so they are discarded too, along with those beyond
// the ring. Deliveries scheduled for later stay.
void port_flush_rx(AsyncPort* port) {
    pump(port);
    the_line.rx.clear();
    ++the_line.rx_flushes;
}

void port_flush_tx(AsyncPort* port) {
    pump(port);
    the_line.tx.clear();
    the_line.drain_credit = 0;
    ++the_line.tx_flushes;
}

void port_set_dtr(AsyncPort* port, bool on) {
    if (the_line.dtr && !on) ++the_line.dtr_drops;
    the_line.dtr = on;
    pump(port);
}

void port_set_handshake(AsyncPort*, int) {}
void port_set_xon_xoff(AsyncPort*, int) {}
void port_set_drop_bad_bytes(AsyncPort*, bool) {}

// Returns the events that are ready, or 0 at the deadline or when an opened line has lost its
// carrier. With events 0 it is a plain sleep that a hang-up does not shorten.
unsigned port_wait(AsyncPort* port, int32_t hundredths, unsigned events) {
    ScriptedLine& line = the_line;
    const int32_t deadline = int32_t(uint32_t(fake_now) + uint32_t(std::max<int32_t>(hundredths, 0)));
    for (;;) {
        pump(port);
        unsigned ready = 0;
        if ((events & PORT_WAIT_RX) && rx_waiting() > 0) ready |= PORT_WAIT_RX;
        if ((events & PORT_WAIT_TX) && int(line.tx.size()) < line.tx_size) ready |= PORT_WAIT_TX;
        if (ready) return ready;
        if (events != 0 && line.opened && !line.carrier) return 0;
        if (since(fake_now, deadline) >= 0) return 0;
        // The program is about to sleep, so the peer gets a turn even without new bytes; anything
        // it delivers at once is caught before the clock moves.
        call_peer();
        deliver_due();
        if ((events & PORT_WAIT_RX) && rx_waiting() > 0) continue;
        // Jump to the next moment anything can change.
        int32_t next = deadline;
        if (!line.scheduled.empty() && since(line.scheduled.front().at, next) < 0) next = line.scheduled.front().at;
        if (line.hangup_at >= 0 && line.carrier && since(line.hangup_at, next) < 0) next = line.hangup_at;
        if (!line.tx.empty() && line.cps > 0 && !line.cts_low) {
            // Hundredths until the next byte has its 100 credit, rounded up: at 30 cps with 10
            // carried over, 90 is missing and the step is 3.
            int64_t need = 100 - line.drain_credit;
            int32_t step = int32_t((need + line.cps - 1) / line.cps);
            if (step < 1) step = 1;
            if (since(fake_now, next) + step < 0) next = int32_t(uint32_t(fake_now) + uint32_t(step));
        }
        // The clock has to move on each pass, or the loop could spin at one reading.
        if (since(next, fake_now) <= 0) next = int32_t(uint32_t(fake_now) + 1);
        fake_now = next;
    }
}
