// The telnet and raw TCP lines against peers nobody here wrote: ser2net in
// front of the null-modem (raw, telnet and telnet with RFC 2217), an RFC 2217
// stand-in whose DCD the test sets (tests/support/rfc2217_standin.py), and
// pcord itself over -Ptelnet:. Also the listening line: a connection that
// ends before its first byte, and one address only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/common/pty_pair.h"
#include "support/common/test_data.h"

namespace fs = std::filesystem;

namespace {

// A loopback port that was free a moment ago.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// Whether something listens on 127.0.0.1:port (it cannot be bound).
bool listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

bool wait_listening(int port, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (listening(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Bytes made only of the protocol's own groups (and telnet's), in a seeded
// order after a seeded offset, so that each group meets every alignment.
std::vector<uint8_t> protocol_like(size_t length, uint32_t seed) {
    static const std::vector<std::vector<uint8_t>> groups = {
        {0x01, 0x05, 0xFA}, {0x02, 0x05, 0xAE}, {0x04}, {0x06, 0x05, 0x18}, {'C', 0x00, 0xFF}, {0xAE},
        {0x05, 0x18},       {0xFF},             {0xFF}, {0xFF, 0xFF},       {0xFF, 0x40},      {0xFF, 0xFA, 0x2C},
        {0xFF, 0xF0},       {0xFF, 0xFD, 0x00}, {0x0D, 0x00},           {0x0D, 0x0A},
    };
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(rng() % 7, 'x');
    while (out.size() < length) {
        const auto& g = groups[rng() % groups.size()];
        out.insert(out.end(), g.begin(), g.end());
    }
    out.resize(length);
    return out;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string read_all(const fs::path& path) { return read_text(path); }

// The files of a batch: every byte value, runs of 0xFF, protocol-like bytes
// (one block and a bit, so that the last block is short); larger ones when
// the line is not paced.
std::vector<std::string> write_batch(const fs::path& dir, bool paced) {
    std::vector<uint8_t> every;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b) every.push_back(uint8_t(b));
    write_bytes(dir / "every.bin", every);
    std::vector<uint8_t> runs;
    for (size_t n = 1; runs.size() < 700; ++n) {
        runs.insert(runs.end(), n, 0xFF);
        runs.push_back(uint8_t(n));
    }
    write_bytes(dir / "ff_runs.bin", runs);
    write_bytes(dir / "proto.bin", protocol_like(paced ? 1100 : 200000, 7));
    std::vector<std::string> names = {"every.bin", "ff_runs.bin", "proto.bin"};
    if (!paced) {
        write_pattern_file(dir / "random.bin", 300000, 11);
        names.push_back("random.bin");
    }
    return names;
}

struct Dirs {
    fs::path dir = make_temp_dir();
    fs::path send_dir = dir / "send";
    fs::path recv_dir = dir / "recv";
    Dirs() {
        fs::create_directories(send_dir);
        fs::create_directories(recv_dir);
    }
    int err(const char* name) const { return ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }
};

void expect_delivered(const Dirs& d, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        ASSERT_TRUE(fs::exists(d.recv_dir / name)) << name;
        EXPECT_TRUE(read_all(d.recv_dir / name) == read_all(d.send_dir / name)) << name << " differs";
    }
    EXPECT_EQ(read_lines(d.send_dir / "pcord.log").size(), names.size());
    EXPECT_EQ(read_lines(d.recv_dir / "pcord.log").size(), names.size());
}

struct Stop {
    Child& child;
    ~Stop() {
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
            wait_exit(child, 5);
        }
    }
};

// --- ser2net in front of the null-modem ---------------------------------

struct Ser2netCase {
    const char* name;
    const char* accepter;  // ser2net's
    const char* scheme;    // pcord's
    bool via_sends;        // the end behind ser2net sends
    int rate;              // 0: not paced
};

class Ser2netLine : public ::testing::TestWithParam<Ser2netCase> {
protected:
    void SetUp() override {
        if (system("command -v ser2net >/dev/null 2>&1") != 0) GTEST_SKIP() << "ser2net is not installed";
    }
};

TEST_P(Ser2netLine, ABatchOfProtocolLikeBytesArrivesIdenticalAndBothEndsExitZero) {
    const Ser2netCase& c = GetParam();
    Dirs d;
    const bool paced = c.rate != 0;
    const std::vector<std::string> names = write_batch(d.send_dir, paced);
    const int null_err = d.err("nullmodem.err");
    Child relay = spawn(nullmodem_bin(),
                        {"--rate", std::to_string(c.rate), "--link-a", (d.dir / "A").string(), "--link-b",
                         (d.dir / "B").string(), "--max-seconds", "300"},
                        {.cwd = "", .capture_stdout = false, .stderr_fd = null_err});
    Stop stop_relay{relay};
    for (int i = 0; i < 500 && !(fs::exists(d.dir / "A") && fs::exists(d.dir / "B")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int port = free_port();
    const std::string serial_rate = paced ? std::to_string(c.rate) : "115200";
    std::ofstream(d.dir / "ser2net.yaml") << "connection: &line\n"
                                          << "  accepter: " << c.accepter << ",127.0.0.1," << port << "\n"
                                          << "  connector: serialdev," << (d.dir / "A").string() << ","
                                          << serial_rate << "n81,local\n"
                                          << "  options:\n    mdns: false\n";
    const int server_err = d.err("ser2net.err");
    Child server = spawn("/usr/sbin/ser2net",
                         {"-n", "-u", "-c", (d.dir / "ser2net.yaml").string(), "-P", (d.dir / "ser2net.pid").string()},
                         {.cwd = "", .capture_stdout = false, .stderr_fd = server_err});
    Stop stop_server{server};
    ASSERT_TRUE(wait_listening(port, 10)) << "ser2net did not listen";

    const std::vector<std::string> rate =
        paced ? std::vector<std::string>{"-X", "-B" + std::to_string(c.rate)} : std::vector<std::string>{"-L4000000", "-B19200"};
    // ser2net in front of a pty reports every modem line low: --local.
    std::vector<std::string> via = {"--quiet", "--local", rate[0], rate[1],
                                    std::string("-P") + c.scheme + ":127.0.0.1:" + std::to_string(port)};
    std::vector<std::string> direct = {"--quiet", rate[0], rate[1], "-P" + (d.dir / "B").string()};
    std::vector<std::string>& sender_args = c.via_sends ? via : direct;
    std::vector<std::string>& receiver_args = c.via_sends ? direct : via;
    receiver_args.push_back("R");
    sender_args.push_back("S");
    sender_args.insert(sender_args.end(), names.begin(), names.end());
    const int receiver_err = d.err("receiver.err");
    const int sender_err = d.err("sender.err");
    Child receiver = spawn(pcord_bin(), receiver_args,
                           {.cwd = d.recv_dir.string(), .capture_stdout = false, .stderr_fd = receiver_err});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Child sender =
        spawn(pcord_bin(), sender_args, {.cwd = d.send_dir.string(), .capture_stdout = false, .stderr_fd = sender_err});
    EXPECT_EQ(wait_exit(sender, 150), 0) << read_all(d.dir / "sender.err");
    EXPECT_EQ(wait_exit(receiver, 30), 0) << read_all(d.dir / "receiver.err");
    for (const int fd : {null_err, server_err, receiver_err, sender_err}) ::close(fd);
    expect_delivered(d, names);
}

INSTANTIATE_TEST_SUITE_P(
    Accepters, Ser2netLine,
    ::testing::Values(Ser2netCase{"RawSends2400", "tcp", "tcp", true, 2400},
                      Ser2netCase{"RawReceives2400", "tcp", "tcp", false, 2400},
                      Ser2netCase{"TelnetSends2400", "telnet,tcp", "telnet", true, 2400},
                      Ser2netCase{"TelnetReceives2400", "telnet,tcp", "telnet", false, 2400},
                      Ser2netCase{"Rfc2217Sends2400", "telnet(rfc2217),tcp", "telnet", true, 2400},
                      Ser2netCase{"Rfc2217Receives2400", "telnet(rfc2217),tcp", "telnet", false, 2400},
                      Ser2netCase{"RawSends19200", "tcp", "tcp", true, 19200},
                      Ser2netCase{"RawReceives19200", "tcp", "tcp", false, 19200},
                      Ser2netCase{"TelnetSends19200", "telnet,tcp", "telnet", true, 19200},
                      Ser2netCase{"TelnetReceives19200", "telnet,tcp", "telnet", false, 19200},
                      Ser2netCase{"Rfc2217Sends19200", "telnet(rfc2217),tcp", "telnet", true, 19200},
                      Ser2netCase{"Rfc2217Receives19200", "telnet(rfc2217),tcp", "telnet", false, 19200},
                      Ser2netCase{"RawSendsUnpaced", "tcp", "tcp", true, 0},
                      Ser2netCase{"RawReceivesUnpaced", "tcp", "tcp", false, 0},
                      Ser2netCase{"TelnetSendsUnpaced", "telnet,tcp", "telnet", true, 0},
                      Ser2netCase{"TelnetReceivesUnpaced", "telnet,tcp", "telnet", false, 0},
                      Ser2netCase{"Rfc2217SendsUnpaced", "telnet(rfc2217),tcp", "telnet", true, 0},
                      Ser2netCase{"Rfc2217ReceivesUnpaced", "telnet(rfc2217),tcp", "telnet", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
