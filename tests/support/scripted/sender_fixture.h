#pragma once
// The fixture of the sender's scripted tests: the sender at a chosen speed
// against a scripted receiver, in an empty current directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/sender.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/scripted/receiver_peer.h"

// File contents: no two neighbouring bytes spell ACK ENQ, so a payload never
// looks like a RecoveryCall, and blocks at different offsets differ.
inline uint8_t pattern_byte(size_t i) { return uint8_t(31 * i + 7 * (i >> 8)); }
inline std::vector<uint8_t> file_bytes(size_t from, size_t count) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = pattern_byte(from + i);
    return out;
}

inline void write_file(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    const auto bytes = file_bytes(0, size);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline int open_descriptors() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SenderTest : public ::testing::Test {
protected:
    ReceiverPeer peer;
    std::string dir;
    std::string old_dir;
    bool completed = false;

    void SetUp() override {
        scripted_reset();
        exit_status = 0;
        com_port = AsyncPort{};
        old_dir = std::filesystem::current_path().string();
        dir = make_temp_dir();
        std::filesystem::current_path(dir);  // pcord.log lands here
        screen_init_columns(80);
        open_status_window();
    }
    void TearDown() override {
        scripted_line().peer = nullptr;
        std::filesystem::current_path(old_dir);
    }

    // Opens the scripted line at `speed`, draining at `cps` (0: at once).
    void open_line(int16_t speed, int32_t cps = 0) {
        line_speed = speed;
        port_set_buffers(&com_port, RX_RING_SIZE, speed <= 2400 ? TX_RING_CRC : TX_RING_ARQ);
        port_open(&com_port, "scripted", 0, 0);
        scripted_line().cps = cps;
        receiver_peer_attach(peer);
    }

    std::string file(const std::string& name, size_t size) {
        write_file(name, size);
        return name;
    }

    // 1 when sent completely or skipped, 0 when failed (as the result reads
    // to the batch); `completed` when the receiver confirmed the file.
    int send(const std::string& path, const char* name = "F.DAT") {
        last = send_file(path.c_str(), name, run);
        completed = last == Sent::confirmed;
        return last == Sent::confirmed || last == Sent::skipped ? 1 : 0;
    }
    SendRun run;
    Sent last = Sent::failed;

    // Data frames that went through whole, by full order of sending.
    std::vector<int> good_data_numbers() const {
        std::vector<int> out;
        for (const auto& e : peer.data_frames())
            if (e.check_ok) out.push_back(e.number);
        return out;
    }
    const SenderEvent* first(SenderEvent::Kind kind, int nth = 0) const {
        for (const auto& e : peer.events)
            if (e.kind == kind && nth-- == 0) return &e;
        return nullptr;
    }
};
