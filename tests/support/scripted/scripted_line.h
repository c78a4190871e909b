#pragma once
// A scripted serial line and a settable clock, linked into scripted_tests
// in place of the termios port and the monotonic clock.
//
// Time only moves when the program waits (port_wait): the wait jumps the
// clock to the next thing that can happen (a scheduled delivery, a byte
// draining from the transmit ring, a hang-up, or the deadline), so a 90 s
// time-out runs in microseconds.
//
// The receive side is one queue: the first rx_size bytes are the ring, the
// rest stand for what the kernel holds. The transmit ring drains onto
// `sent` at `cps` characters per second as time passes (cps 0: at once).
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct ScriptedLine {
    std::deque<uint8_t> rx;     // arrived, not yet taken
    std::deque<uint8_t> tx;     // transmit ring
    std::vector<uint8_t> sent;  // everything that reached the line
    struct Delivery {
        int32_t at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Delivery> scheduled;  // arrive at a time (kept sorted)
    int rx_size = 2048;
    int tx_size = 4096;
    int32_t cps = 0;  // 0: the line takes bytes at once
    bool carrier = true;
    bool cts_low = false;    // the transmit ring does not drain
    int32_t hangup_at = -1;  // clock reading of a hang-up, -1 none
    bool dtr = true;
    int dtr_drops = 0;
    int rx_flushes = 0;
    int tx_flushes = 0;
    bool opened = false;
    int32_t bits_per_second = 0;  // as port_open got it
    // Called whenever bytes have reached the line and whenever the program
    // is about to sleep; it plays the other end (deliver, schedule).
    std::function<void(ScriptedLine&)> peer;

    // Bytes arrive now.
    void deliver(std::initializer_list<uint8_t> bytes);
    void deliver(const std::vector<uint8_t>& bytes);
    // Bytes arrive `delay` hundredths from now.
    void deliver_after(int32_t delay, const std::vector<uint8_t>& bytes);

    // internal
    int64_t drain_credit = 0;  // hundredths x cps carried over
    int32_t last_drain = 0;
    size_t sent_seen = 0;  // for peer calls
    bool in_peer = false;
};

// The line the scripted port functions act on.
ScriptedLine& scripted_line();
// Fresh line and clock (clock at `now`).
void scripted_reset(int32_t now = 100000);

// The settable clock.
void fake_clock_set(int32_t now);
void fake_clock_advance(int32_t hundredths);
int32_t fake_clock_now();
