// Two real pcord processes over a TCP connection on the loopback: one end
// listens (-Ptcp::PORT), the other connects (-Ptcp:HOST:PORT).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/common/loopback.h"
#include "support/common/pty_pair.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_pattern_file(const fs::path& path, size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = char(rng());
    std::ofstream(path, std::ios::binary) << data;
}

size_t line_count(const fs::path& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

struct Ends {
    fs::path dir = make_temp_dir();
    fs::path send_dir = dir / "send";
    fs::path recv_dir = dir / "recv";
    Ends() {
        fs::create_directories(send_dir);
        fs::create_directories(recv_dir);
    }
    Child start(const std::string& port, const std::string& mode, const std::vector<std::string>& files,
                const fs::path& cwd, int stderr_fd = -1, const char* speed = "-B19200") {
        std::vector<std::string> args = {"-L4000000", speed, "-P" + port, mode};
        args.insert(args.end(), files.begin(), files.end());
        return spawn(pcord_bin(), args, {.cwd = cwd.string(), .capture_stdout = false, .stderr_fd = stderr_fd});
    }
};

struct Direction {
    const char* name;
    bool receiver_listens;
    const char* host;
};

class TcpLine : public ::testing::TestWithParam<Direction> {};

TEST_P(TcpLine, ABatchArrivesIdenticalAndBothEndsExitZero) {
    Ends ends;
    const std::vector<std::pair<std::string, size_t>> files = {
        {"empty.bin", 0}, {"one.bin", 1}, {"block.bin", 16384}, {"big.bin", 3 * 1000 * 1000 + 7}};
    std::vector<std::string> names;
    for (auto& [name, size] : files) {
        write_pattern_file(ends.send_dir / name, size, unsigned(size + 3));
        names.push_back(name);
    }
    const int port = free_port();
    const std::string listen = "tcp::" + std::to_string(port);
    const std::string connect = std::string("tcp:") + GetParam().host + ":" + std::to_string(port);
    const fs::path waiting = ends.dir / "listener.err";
    const int err = ::open(waiting.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Child first, second;
    if (GetParam().receiver_listens) {
        first = ends.start(listen, "R", {}, ends.recv_dir, err);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        second = ends.start(connect, "S", names, ends.send_dir);
    } else {
        first = ends.start(listen, "S", names, ends.send_dir, err);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        second = ends.start(connect, "R", {}, ends.recv_dir);
    }
    EXPECT_EQ(wait_exit(first, 60), 0);
    EXPECT_EQ(wait_exit(second, 60), 0);
    ::close(err);
    // The first line on standard error (the progress lines follow it).
    const std::string said = read_file(waiting);
    EXPECT_EQ(said.substr(0, said.find('\n') + 1),
              "pcord: waiting for a connection on TCP port " + std::to_string(port) + "\n");
    for (const auto& name : names) {
        ASSERT_TRUE(fs::exists(ends.recv_dir / name)) << name;
        EXPECT_TRUE(read_file(ends.recv_dir / name) == read_file(ends.send_dir / name)) << name << " differs";
    }
    EXPECT_EQ(line_count(ends.send_dir / "pcord.log"), names.size());
    EXPECT_EQ(line_count(ends.recv_dir / "pcord.log"), names.size());
}

INSTANTIATE_TEST_SUITE_P(Directions, TcpLine,
                         ::testing::Values(Direction{"ReceiverListensIPv4", true, "127.0.0.1"},
                                           Direction{"SenderListensIPv6", false, "[::1]"},
                                           Direction{"ReceiverListensByName", true, "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Relays one connection between `listener` (the sender connects there,
// within 30 s) and the receiver listening on `to_port`, its connection to
// the receiver sending through a buffer of `send_buffer` bytes unless 0.
// Each piece from the sender goes to `piece` first, which may change it and
// says how much of it goes on; the relay ends when that is less than all.
template <typename Piece>
void relay_connection(int listener, int to_port, int send_buffer, Piece piece) {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 30000) != 1) return;  // the sender never came
    const int a = accept(listener, nullptr, nullptr);
    if (a < 0) return;
    const int b = connect_loopback(to_port, send_buffer);
    if (b < 0) {
        close(a);
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t relayed = 0;
    char buffer[16384];
    while (std::chrono::steady_clock::now() < end) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(a, buffer, sizeof buffer);
            if (n <= 0) break;
            const size_t passed = piece(buffer, size_t(n), relayed);
            if (write(b, buffer, passed) != ssize_t(passed)) break;
            relayed += passed;
            if (passed < size_t(n)) break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(b, buffer, sizeof buffer);
            if (n <= 0 || write(a, buffer, size_t(n)) != n) break;
        }
    }
    close(a);
    close(b);
}

// Closes both sides once `cut_after` bytes have gone from the sender to
// the receiver (at the first piece from the sender after them).
void cutting_relay(int listener, int to_port, size_t cut_after, std::atomic<size_t>* relayed) {
    relay_connection(listener, to_port, 0, [&](char*, size_t n, size_t so_far) {
        const size_t passed = std::min(n, cut_after - so_far);
        *relayed = so_far + passed;
        return passed;
    });
}

TEST(TcpLineCut, ThePeerClosingMidFileEndsBothLikeAHangUp) {
    Ends ends;
    write_pattern_file(ends.send_dir / "cut.bin", 2000000, 5);
    const int receiver_port = free_port();
    int relay_port = 0;
    const int listener = listen_loopback(&relay_port);
    ASSERT_GE(listener, 0);
    Child receiver = ends.start("tcp::" + std::to_string(receiver_port), "R", {}, ends.recv_dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic<size_t> relayed{0};
    std::thread relay(cutting_relay, listener, receiver_port, size_t(600000), &relayed);
    Child sender = ends.start("tcp:127.0.0.1:" + std::to_string(relay_port), "S", {"cut.bin"}, ends.send_dir);
    EXPECT_EQ(wait_exit(sender, 60), 1);
    EXPECT_EQ(wait_exit(receiver, 60), 1);
    relay.join();
    close(listener);
    EXPECT_EQ(relayed.load(), size_t(600000));
    const std::string sent = read_file(ends.send_dir / "cut.bin");
    const std::string got = read_file(ends.recv_dir / "cut.bin");
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), sent.size());
    EXPECT_EQ(got.size() % 16384, 0u);
    EXPECT_TRUE(sent.compare(0, got.size(), got) == 0) << "the partial file is not what was sent";
    EXPECT_FALSE(fs::exists(ends.recv_dir / "pcord.log"));
    EXPECT_FALSE(fs::exists(ends.send_dir / "pcord.log"));
}

// Relays one connection as above, holding little itself (buffers of 4 KiB
// each way: the kernel doubles what it is given and may fill all of it, and
// with 32 KiB the relay alone held some 250 frames, more than any bound at
// the two ends can leave room for), and stops for `stall_ms` once `stall_at` bytes have gone from the sender
// to the receiver; the first byte after the stall is damaged.
void stalling_relay(int listener, int to_port, size_t stall_at, int stall_ms) {
    bool stalled = false;
    relay_connection(listener, to_port, 4096, [&](char* bytes, size_t n, size_t so_far) {
        if (!stalled && so_far >= stall_at) {
            stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
            bytes[0] = char(bytes[0] ^ 0x55);
        }
        return n;
    });
}

// A ResendRequest carries 8 bits of the block number, and the sender takes
// it for the latest block with those bits: on a fast line that is right
// only while fewer than 256 frames are on their way, however large the
// kernel's buffers grow. Here 512-byte frames ("CRC" mode at -L4000000)
// back up behind a relay that stalls for half a second, and the first byte
// after the stall is damaged. Without a bound the sender went back to a
// block 256 frames after the one asked for, and the file ended short with
// "2 many errors" after some 80 s.
TEST(TcpResend, ADamagedFrameAfterAStallIsSentAgainFromTheBlockAsked) {
    Ends ends;
    write_pattern_file(ends.send_dir / "stall.bin", 4 << 20, 9);
    const int receiver_port = free_port();
    int relay_port = 0;
    const int listener = listen_loopback(&relay_port, 4096);
    ASSERT_GE(listener, 0);
    Child receiver = ends.start("tcp::" + std::to_string(receiver_port), "R", {}, ends.recv_dir, -1, "-B2400");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread relay(stalling_relay, listener, receiver_port, size_t(3000000), 500);
    Child sender =
        ends.start("tcp:127.0.0.1:" + std::to_string(relay_port), "S", {"stall.bin"}, ends.send_dir, -1, "-B2400");
    EXPECT_EQ(wait_exit(sender, 40), 0);
    EXPECT_EQ(wait_exit(receiver, 40), 0);
    relay.join();
    close(listener);
    EXPECT_TRUE(read_file(ends.recv_dir / "stall.bin") == read_file(ends.send_dir / "stall.bin"));
}

TEST(TcpLineCut, ARefusedConnectionCannotOpenTheComPortAndSaysWhy) {
    Ends ends;
    const fs::path errors = ends.dir / "err";
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int port = free_port();
    Child child = spawn(pcord_bin(), {"-X", "-B19200", "-Ptcp:127.0.0.1:" + std::to_string(port), "R"},
                        {.cwd = ends.recv_dir.string(), .capture_stdout = true, .stderr_fd = err});
    EXPECT_EQ(wait_exit(child, 20), 1);
    EXPECT_EQ(drain_stdout(child), "ERROR!, can not open Com port\n");
    ::close(err);
    EXPECT_EQ(read_file(errors), "pcord: tcp:127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
}

}  // namespace
