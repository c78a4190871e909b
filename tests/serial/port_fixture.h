#pragma once
// A port opened on the slave of a real pty pair; the test plays the other
// end on the master.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "serial/port.h"
#include "support/common/pty_pair.h"

class PtyPort : public ::testing::Test {
protected:
    PtyPair pty;
    AsyncPort port;

    // Opens the port on the pty at the line text; the rings default to the
    // program's (2048 receive, 4096 transmit).
    void open_port(int32_t bits_per_second = 19200, int tx_size = 4096, unsigned options = 0) {
        pty = pty_open();
        ASSERT_EQ(port_set_buffers(&port, 2048, tx_size), 1);
        ASSERT_EQ(port_open(&port, pty.slave_path.c_str(), bits_per_second, options), 0);
        ASSERT_NE(port.modem_status & PORT_CARRIER, 0);
    }
    void TearDown() override {
        port_flush_tx(&port);  // nothing left for the close to wait for
        port_close(&port);
        pty_close(pty);
    }
    // Waits (in port_wait) until `n` bytes wait in the receive ring.
    bool wait_rx_count(int n, int hundredths = 200) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hundredths * 10);
        while (port_rx_count(&port) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            port_wait(&port, 2, PORT_WAIT_RX);
        }
        return true;
    }
    static std::vector<uint8_t> pattern(size_t n) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + i / 251);
        return bytes;
    }
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
