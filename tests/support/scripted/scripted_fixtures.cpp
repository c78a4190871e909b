/*
 * Gives each scripted test a reset line and clock, an 80-column screen and a temporary current
 * directory, and supplies helpers that compare files, line bytes and screen cells with what a test
 * expects. The line is a global that outlives the fixtures, while its peer callback refers to a
 * fixture member; SetUp therefore starts with scripted_reset, and TearDown clears the callback.
 * Line settings such as ring sizes and cps have to follow scripted_reset, which replaces the whole
 * line.
 */
#include "support/scripted/scripted_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "protocol/output_file.h"
#include "protocol/receiver.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"
#include "support/scripted/scripted_line.h"
#include "system/console.h"
#include "system/file.h"

void ReceivingTest::SetUp() {
    scripted_reset();
    screen_init_columns(80);
    set_speed(2400);
    exit_status = 0;
    port_open(&com_port, "scripted", 2400, 0);
    dir = make_temp_dir();
    output_run_start();  // receive_file alone is called too: a fresh run here
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
}

void ReceivingTest::TearDown() {
    std::filesystem::current_path(previous);
    scripted_line().peer = nullptr;
}

// One threshold sets both ends: up to 2400 the port gets the TX_RING_CRC ring and the peer CRC
// block sizes, above it both switch to ARQ. The peer's pace is a tenth of the speed, so 2400 gives
// 240 characters per second.
void ReceivingTest::set_speed(int16_t speed) {
    line_speed = speed;
    port_set_buffers(&com_port, RX_RING_SIZE, speed <= 2400 ? TX_RING_CRC : TX_RING_ARQ);
    peer.arq = speed > 2400;
    peer.cps = speed / 10;
}

void ReceivingTest::expect_received(const PeerFile& file) const {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(read_file(dir / file.name), file.data);
    if (file.date != 0) {
        EXPECT_EQ(mtime_of(dir / file.name), time_from_packed({file.date, file.time}));
    }
}

bool ReceivingTest::sent_ends_with(const std::vector<uint8_t>& tail) const {
    const auto& sent = scripted_line().sent;
    // The size check comes first, so the iterator cannot step back past the start; an empty tail
    // matches anything.
    return sent.size() >= tail.size() && std::equal(tail.begin(), tail.end(), sent.end() - long(tail.size()));
}

void ReceivingTest::receive_until_stopped(int keyboard) {
    if (keyboard >= 0) console_attach(-1, keyboard);
    sender_peer_attach(peer);
    EXPECT_EQ(receive_file(), Received::stopped);
    EXPECT_EQ(exit_status, 1);
    if (keyboard >= 0) {
        console_restore();
        console_attach(-1, -1);
    }
}

// A ResendRequest for block 0 starts the file, and the CompletionAck names the block after the
// last, modulo 256: 3 blocks give ACK, 0x04, 0xFB, and 255 blocks wrap to ACK, 0x00, 0xFF.
void ReceivingTest::clean_file_answer(std::vector<uint8_t>& to, int32_t blocks) {
    append(to, {RESEND, 0x00, 0xFF});
    const uint8_t n = uint8_t((blocks + 1) & 0xFF);
    append(to, {ACK, n, uint8_t(0xFF - n)});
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
    port_open(&com_port, "scripted", 0, 0);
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

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

long index_of(const std::vector<std::string>& texts, const std::string& text, long from) {
    for (size_t i = size_t(from); i < texts.size(); ++i)
        if (texts[i] == text) return long(i);
    return -1;
}

std::string field_text(int row, int column, int width) {
    std::string text;
    for (int i = 0; i < width; ++i) text.push_back(char(screen_cells()[row * screen.stride + column + i].character));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void append(std::vector<uint8_t>& to, std::initializer_list<uint8_t> bytes) { to.insert(to.end(), bytes); }

std::string log_prefix(const std::string& name, int speed, size_t length) {
    char text[80];
    // The widths pad but do not cut: a name over 14 characters shifts the rest of the line.
    std::snprintf(text, sizeof text, "%-14s  %-5d pbs  %7ld bytes ", name.c_str(), speed, long(length));
    return text;
}
