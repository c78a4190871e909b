#include "support/scripted/scripted_fixtures.h"

#include <algorithm>
#include <fstream>

#include "protocol/wire.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/scripted/scripted_line.h"

void ReceivingTest::SetUp() {
    scripted_reset();
    screen_init_columns(80);
    line_speed = 2400;
    port_set_buffers(&com_port, RX_RING_SIZE, TX_RING_CRC);
    exit_status = 0;
    port_open(&com_port, "scripted", "2400N81", 0);
    peer.cps = 240;
    dir = make_temp_dir();
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
}

void ReceivingTest::TearDown() {
    std::filesystem::current_path(previous);
    scripted_line().peer = nullptr;
}

bool ReceivingTest::sent_ends_with(const std::vector<uint8_t>& tail) const {
    const auto& sent = scripted_line().sent;
    return sent.size() >= tail.size() && std::equal(tail.begin(), tail.end(), sent.end() - long(tail.size()));
}

void SendingTest::SetUp() {
    scripted_reset();
    exit_status = 0;
    com_port = AsyncPort{};
    old_dir = std::filesystem::current_path().string();
    std::filesystem::current_path(make_temp_dir());
    screen_init_columns(80);
    open_status_window();
    line_speed = 2400;
    port_set_buffers(&com_port, RX_RING_SIZE, TX_RING_CRC);
    port_open(&com_port, "scripted", "", 0);
    scripted_line().cps = 240;
    receiver_peer_attach(peer);
    t0 = fake_clock_now();
}

void SendingTest::TearDown() {
    scripted_line().peer = nullptr;
    std::filesystem::current_path(old_dir);
}

void SendingTest::make(const std::string& name, size_t size) {
    std::ofstream out(name, std::ios::binary);
    out << std::string(size, 'x');
}
