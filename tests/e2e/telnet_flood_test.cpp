// Telnet peers that flood pcord with what telnet allows: requests it must
// answer and that it never sees read, commands that carry no data, data
// ahead of the options. Each one is a real socket against a real pcord;
// the test watches the process's memory, its CPU time and its deadlines.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/common/loopback.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, DONT = 254, NOP = 241;
constexpr uint8_t COM_PORT = 44;

// What a server that takes binary and SGA both ways says at once; with
// `com_port` it takes COM-PORT-OPTION too and reports DCD up, else it
// refuses it.
Bytes agreement(bool com_port) {
    Bytes b = {IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3};
    if (com_port)
        b.insert(b.end(), {IAC, DO, COM_PORT, IAC, SB, COM_PORT, 107, 0xB0, IAC, SE});
    else
        b.insert(b.end(), {IAC, DONT, COM_PORT});
    return b;
}

// The peak resident set (VmHWM) of a process, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A telnet server on loopback with one pcord connected to it.
struct Server {
    fs::path dir = make_temp_dir();
    int port = 0;
    int listener = -1;
    int fd = -1;
    int err = -1;
    Child pcord;

    // pcord `role` ("R" or "S" and its files) connects; the server's receive
    // buffer is small, so what pcord sends and nobody reads backs up soon.
    // `prepare` writes the files a sender is given.
    explicit Server(const std::vector<std::string>& role, const std::function<void(const fs::path&)>& prepare = {}) {
        if (prepare) prepare(dir);
        listener = listen_loopback(&port, 4096);
        err = ::open((dir / "pcord.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {"--quiet", "-X", "-B19200", "-Ptelnet:127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), role.begin(), role.end());
        pcord = spawn(pcord_bin(), args, {.cwd = dir.string(), .capture_stdout = false, .stderr_fd = err});
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10000) == 1) fd = accept(listener, nullptr, nullptr);
    }
    ~Server() {
        if (fd >= 0) close(fd);
        if (pcord.pid > 0) wait_exit(pcord, 5);
        close(listener);
        if (err >= 0) close(err);
    }
    void put(const Bytes& b) const { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    std::string said() const { return read_text(dir / "pcord.err"); }
};

// Sends `unit` over and over to `fd` (after `lead` once) until `stop`, `budget`
// bytes in all or `seconds`, whichever comes first, never blocking for long.
struct Flood {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<long long> sent{0};
    std::thread thread;

    Flood(int fd, Bytes lead, const Bytes& unit, long long budget, double seconds) {
        Bytes chunk;
        while (chunk.size() < 65536) chunk.insert(chunk.end(), unit.begin(), unit.end());
        thread = std::thread([this, fd, lead = std::move(lead), chunk, budget, seconds] {
            const auto start = Clock::now();
            Bytes next = lead;
            size_t at = 0;
            while (!stop && sent < budget && seconds_since(start) < seconds) {
                if (at == next.size()) {
                    next = chunk;
                    at = 0;
                }
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 50) != 1) continue;
                const ssize_t put = send(fd, next.data() + at, next.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (put < 0 && errno != EAGAIN && errno != EINTR) break;
                if (put > 0) {
                    at += size_t(put);
                    sent += put;
                }
            }
            done = true;
        });
    }
    ~Flood() {
        stop = true;
        thread.join();
    }
};

// A server that takes the com-port option and then asks for the client's
// SIGNATURE (an empty one), 6 bytes, over and over, never reading: each answer is 11
// bytes, and they used to be queued without end (GBs). Now what waits is
// bounded, and the memory stays where it was.
TEST(TelnetFlood, SignatureRequestsNeverReadLeaveTheMemoryAsItWas) {
    Server server({"R"});
    ASSERT_GE(server.fd, 0) << "pcord did not connect";
    server.put(agreement(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the options agreed
    const long before = peak_kib(server.pcord.pid);
    ASSERT_GT(before, 0);
    long long flooded = 0;
    {
        Flood flood(server.fd, {}, {IAC, SB, COM_PORT, 100, IAC, SE}, 120LL << 20, 15);
        while (!flood.done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flooded = flood.sent;
    }
    const long after = peak_kib(server.pcord.pid);
    // 120 MiB of requests would have queued 220 MiB of answers.
    EXPECT_GT(flooded, 8LL << 20) << "pcord read little of the flood";
    EXPECT_LT(after - before, 32 * 1024) << "peak " << before << " KiB before, " << after << " KiB after " << flooded
                                         << " bytes of requests";
    close(server.fd);
    server.fd = -1;
    EXPECT_EQ(wait_exit(server.pcord, 10), 1) << server.said();
}

// Commands carry no data, and a read that brings only commands used to be
// read again at once, for as long as the kernel held more: a flood of NOPs
// kept a sender from putting anything out. Its HAIL goes out meanwhile.
TEST(TelnetFlood, ASenderUnderAFloodOfNopsStillSendsItsHail) {
    Server server({"S", "file.bin"}, [](const fs::path& dir) { std::ofstream(dir / "file.bin") << "some bytes"; });
    ASSERT_GE(server.fd, 0) << "pcord did not connect";
    // The flood begins with the answers, so that it is on before the file's
    // HAIL is due.
    Flood flood(server.fd, agreement(false), {IAC, NOP}, 1LL << 40, 8);
    const auto start = Clock::now();
    bool hail = false;
    uint8_t buffer[4096];
    while (!hail && seconds_since(start) < 5) {
        pollfd p{server.fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t got = recv(server.fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) hail = hail || buffer[i] == 0xAE;
    }
    EXPECT_TRUE(hail) << "no HAIL within 5 s, " << flood.sent << " bytes of NOPs sent";
    EXPECT_FALSE(flood.done) << "the flood had ended";
}

// The same for a receiver in its wait for HAIL (30 s, tested between reads
// of 3 s), under a subnegotiation that never ends: it ends within the wait,
// not when the flood does.
TEST(TelnetFlood, AReceiverUnderAnEndlessSubnegotiationEndsItsWaitForHailInTime) {
    Server server({"R"});
    ASSERT_GE(server.fd, 0) << "pcord did not connect";
    const auto start = Clock::now();
    Bytes lead = agreement(false);
    lead.insert(lead.end(), {IAC, SB, 99});
    Flood flood(server.fd, lead, {'x'}, 1LL << 40, 60);
    EXPECT_EQ(wait_exit(server.pcord, 45), 1);
    const double took = seconds_since(start);
    const long long flooded = flood.sent;
    EXPECT_LT(took, 36) << flooded << " bytes of the subnegotiation";
    EXPECT_GT(flooded, 8LL << 20) << "the flood was no flood";
}

// Data ahead of the options, more than the receive ring holds: pcord reads
// no more of it until the options are agreed, and used to poll the readable
// socket meanwhile, a core's worth. When the peer then closes, that is what
// pcord says, at once.
TEST(TelnetFlood, DataAheadOfTheOptionsCostsNoCpuAndACloseIsSaidToBeOne) {
    Server server({"R"});
    ASSERT_GE(server.fd, 0) << "pcord did not connect";
    server.put(Bytes(65536, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu_before = cpu_seconds(server.pcord.pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = cpu_seconds(server.pcord.pid) - cpu_before;
    EXPECT_LT(cpu, 0.2) << "CPU seconds in 2 s of waiting";
    close(server.fd);
    server.fd = -1;
    const auto closed = Clock::now();
    EXPECT_EQ(wait_exit(server.pcord, 15), 1);
    EXPECT_LT(seconds_since(closed), 2);
    const std::string said = server.said();
    EXPECT_NE(said.find("the connection ended during the telnet negotiation"), std::string::npos) << said;
}

}  // namespace
