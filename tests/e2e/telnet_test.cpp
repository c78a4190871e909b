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
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/common/loopback.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"

namespace fs = std::filesystem;

namespace {

// Whether something listens on 127.0.0.1:port (it cannot be bound).
bool listening(int port) {
    // Probes by trying to bind the port instead of connecting to it, so the process under test
    // never sees a connection the test did not mean to make.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    // errno is read only after a failed bind, so a value left by an earlier call cannot count. A
    // bind that fails for another reason reads as "nobody listens".
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    // If the probe did get the port, it must give it up here: a socket left bound would make the
    // next probe find the port taken and report a listener that is not there.
    close(fd);
    return taken;
}

// Probes about every 20 ms against the steady clock, so a change of the system time does not
// stretch or cut the wait. With `seconds` at 0 or below it returns false without probing.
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
    // The lone 0xFF is listed twice among the 16 groups, so it is drawn twice as often as any
    // other entry. What follows it is whatever group comes next, so a data 0xFF can end up
    // directly before bytes that telnet would take for a command.
    static const std::vector<std::vector<uint8_t>> groups = {
        {0x01, 0x05, 0xFA},
        {0x02, 0x05, 0xAE},
        {0x04},
        {0x06, 0x05, 0x18},
        {'C', 0x00, 0xFF},
        {0xAE},
        {0x05, 0x18},
        {0xFF},
        {0xFF},
        {0xFF, 0xFF},
        {0xFF, 0x40},
        {0xFF, 0xFA, 0x2C},
        {0xFF, 0xF0},
        {0xFF, 0xFD, 0x00},
        {0x0D, 0x00},
        {0x0D, 0x0A},
    };
    std::mt19937 rng(seed);
    // The offset is 0 to 6 bytes of 'x', which shifts all groups after it. The generator's
    // sequence is fixed by the C++ standard, so the same length and seed give the same bytes on
    // each run.
    std::vector<uint8_t> out(rng() % 7, 'x');
    while (out.size() < length) {
        const auto& g = groups[rng() % groups.size()];
        out.insert(out.end(), g.begin(), g.end());
    }
    // The longest group has 3 bytes, so the loop can overshoot by at most 2; the cut may leave the
    // last group incomplete. It also trims the offset when `length` is smaller than that.
    out.resize(length);
    return out;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before a process that reads it is started.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string read_all(const fs::path& path) { return read_text(path); }

// The files of a batch: every byte value, runs of 0xFF, protocol-like bytes
// (one block and a bit, so that the last block is short); larger ones when
// the line is not paced.
std::vector<std::string> write_batch(const fs::path& dir, bool paced) {
    // 512 bytes, the 256 values twice over, so 0xFF is also followed by 0x00 where the second
    // round begins.
    std::vector<uint8_t> every;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b) every.push_back(uint8_t(b));
    write_bytes(dir / "every.bin", every);
    std::vector<uint8_t> runs;
    // Each run of n bytes of 0xFF ends with the byte n, which is never 0xFF itself here, so odd
    // and even run lengths stay apart. The size after run n is n(n+3)/2: 665 after 35 runs, 702
    // after 36, where the loop stops.
    for (size_t n = 1; runs.size() < 700; ++n) {
        runs.insert(runs.end(), n, 0xFF);
        runs.push_back(uint8_t(n));
    }
    write_bytes(dir / "ff_runs.bin", runs);
    // A paced batch is 512 + 702 + 1100 = 2314 bytes, about 10 s of data at 2400 bit/s with ten
    // bits to a byte. With 200000 here that line would need some 14 minutes, far beyond the waits
    // of the tests.
    write_bytes(dir / "proto.bin", protocol_like(paced ? 1100 : 200000, 7));
    std::vector<std::string> names = {"every.bin", "ff_runs.bin", "proto.bin"};
    if (!paced) {
        write_pattern_file(dir / "random.bin", 300000, 11);
        names.push_back("random.bin");
    }
    // The order is the one in which the names go on the sender's command line; the number of names
    // is also what `expect_delivered` expects as the number of log lines.
    return names;
}

// Both ends use the same file names and each leaves a pcord.log in its working directory, so they
// need separate directories. `dir` has to stay declared first, because the other two paths are
// initialised from it.
struct Dirs {
    fs::path dir = make_temp_dir();
    fs::path send_dir = dir / "send";
    fs::path recv_dir = dir / "recv";
    Dirs() {
        fs::create_directories(send_dir);
        fs::create_directories(recv_dir);
    }
    // Opens a file for a child's standard error in `dir` itself, outside both working directories,
    // so it cannot mix with the files sent or received. The caller owns the descriptor and closes
    // it.
    int err(const char* name) const { return ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }
};

// A missing file ends only this helper, skipping the remaining names and the log counts, while the
// calling test goes on. Contents are compared inside EXPECT_TRUE, so a mismatch prints the file's
// name and not its bytes.
void expect_delivered(const Dirs& d, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        ASSERT_TRUE(fs::exists(d.recv_dir / name)) << name;
        EXPECT_TRUE(read_all(d.recv_dir / name) == read_all(d.send_dir / name)) << name << " differs";
    }
    // Each end logs one line per file, so the counts also show a file logged twice or not at all,
    // which the comparison of contents would miss.
    EXPECT_EQ(read_lines(d.send_dir / "pcord.log").size(), names.size());
    EXPECT_EQ(read_lines(d.recv_dir / "pcord.log").size(), names.size());
}

// Ends a helper process when the scope is left, also when an ASSERT returns early. It keeps a
// reference, so it must be declared after its Child; with several, the one declared last is
// stopped first.
struct Stop {
    Child& child;
    ~Stop() {
        // kill() treats 0 and -1 as a process group and as every process it may signal, so a child
        // without a real pid must not get there.
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
            wait_exit(child, 5);
        }
    }
};

// How often `what` stands in `text`.
size_t count_of(const std::string& text, const std::string& what) {
    // The search goes on one character after each hit, so overlapping ones count too: "aa" stands
    // twice in "aaa". The tests use it to tell a message said once from one said again.
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// --- ser2net in front of the null-modem ---------------------------------

struct Ser2netCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    const char* accepter;  // ser2net's
    const char* scheme;    // pcord's
    bool via_sends;        // the end behind ser2net sends
    int rate;              // 0: not paced
};

class Ser2netLine : public ::testing::TestWithParam<Ser2netCase> {
protected:
    void SetUp() override {
        // The shell's exit status tells whether the program is found. A skip in SetUp keeps the
        // test body from running, so a machine without ser2net reports a skip and no failure.
        if (system("command -v ser2net >/dev/null 2>&1") != 0) GTEST_SKIP() << "ser2net is not installed";
    }
};

// The path is pcord, TCP, ser2net, pty A, the null-modem, pty B and the second pcord. Only one end
// speaks the scheme under test; the other opens pty B as a plain serial device, so any telnet byte
// that leaks through shows up as a difference in the files.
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
    // Declared before `stop_server`, so it is destroyed after it: ser2net goes first, while the
    // pty it serves still exists.
    Stop stop_relay{relay};
    // Waits up to 5 s (500 times 10 ms) for both links, since ser2net and one pcord are given them
    // as device names. Running out of time is not reported here; it shows as a failure of the
    // steps that follow.
    for (int i = 0; i < 500 && !(fs::exists(d.dir / "A") && fs::exists(d.dir / "B")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int port = free_port();
    // The connector line needs a real rate even when nothing is paced, so a `rate` of 0 must not
    // reach it.
    const std::string serial_rate = paced ? std::to_string(c.rate) : "115200";
    std::ofstream(d.dir / "ser2net.yaml")
        << "connection: &line\n"
        << "  accepter: " << c.accepter << ",127.0.0.1," << port << "\n"
        << "  connector: serialdev," << (d.dir / "A").string() << "," << serial_rate << "n81,local\n"
        << "  options:\n    mdns: false\n";
    const int server_err = d.err("ser2net.err");
    // -n keeps ser2net in the foreground; if it detached, the pid held by `server` would no longer
    // be the process that `stop_server` has to end. The pid file goes to the test's own directory.
    Child server = spawn("/usr/sbin/ser2net",
                         {"-n", "-u", "-c", (d.dir / "ser2net.yaml").string(), "-P", (d.dir / "ser2net.pid").string()},
                         {.cwd = "", .capture_stdout = false, .stderr_fd = server_err});
    Stop stop_server{server};
    ASSERT_TRUE(wait_listening(port, 10)) << "ser2net did not listen";

    // Both choices must have exactly two elements, as the argument lists below take rate[0] and
    // rate[1]. A paced run gives pcord the same rate as the null-modem.
    const std::vector<std::string> rate = paced ? std::vector<std::string>{"-X", "-B" + std::to_string(c.rate)}
                                                : std::vector<std::string>{"-L4000000", "-B19200"};
    // ser2net in front of a pty reports every modem line low: --local.
    std::vector<std::string> via = {"--quiet", "--local", rate[0], rate[1],
                                    std::string("-P") + c.scheme + ":127.0.0.1:" + std::to_string(port)};
    std::vector<std::string> direct = {"--quiet", rate[0], rate[1], "-P" + (d.dir / "B").string()};
    // References, so what is appended below lands in `via` or `direct` itself. With `via_sends`
    // set, the end behind ser2net gets "S" and the file names, and the end on pty B gets "R".
    std::vector<std::string>& sender_args = c.via_sends ? via : direct;
    std::vector<std::string>& receiver_args = c.via_sends ? direct : via;
    receiver_args.push_back("R");
    sender_args.push_back("S");
    sender_args.insert(sender_args.end(), names.begin(), names.end());
    const int receiver_err = d.err("receiver.err");
    const int sender_err = d.err("sender.err");
    Child receiver = spawn(pcord_bin(), receiver_args,
                           {.cwd = d.recv_dir.string(), .capture_stdout = false, .stderr_fd = receiver_err});
    // A fixed pause, because a receiver that opens a pty or connects to ser2net has no listening
    // port of its own to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Child sender =
        spawn(pcord_bin(), sender_args, {.cwd = d.send_dir.string(), .capture_stdout = false, .stderr_fd = sender_err});
    // The sender is waited for first and gets the long limit, as it runs for the whole transfer;
    // the receiver then has only its ending left. A failure prints what that end wrote on standard
    // error.
    EXPECT_EQ(wait_exit(sender, 150), 0) << read_all(d.dir / "sender.err");
    EXPECT_EQ(wait_exit(receiver, 30), 0) << read_all(d.dir / "receiver.err");
    for (const int fd : {null_err, server_err, receiver_err, sender_err}) ::close(fd);
    expect_delivered(d, names);
}

// Three accepters, both directions and three rates make 18 cases. Plain telnet and RFC 2217 differ
// only in what ser2net is told: pcord's own arguments are the same, so it has to find out from the
// negotiation what the server offers.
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

// The RFC 2217 recipe as a new user types it, with a pty behind ser2net
// (every modem line reads low) and no --local: the run ends at once with
// the reason and its remedy, said once.
class Ser2netLineWithoutLocal : public ::testing::Test {
protected:
    void SetUp() override {
        if (system("command -v ser2net >/dev/null 2>&1") != 0) GTEST_SKIP() << "ser2net is not installed";
    }
};

// Nothing is started on pty B, so there is no receiver: the sender has to give up because of the
// carrier alone.
TEST_F(Ser2netLineWithoutLocal, ASenderSaysNoCarrierOnceWithTheRemedy) {
    Dirs d;
    write_bytes(d.send_dir / "report.pdf", std::vector<uint8_t>(3000, 'r'));
    Child relay = spawn(nullmodem_bin(),
                        {"--rate", "19200", "--link-a", (d.dir / "A").string(), "--link-b", (d.dir / "B").string(),
                         "--max-seconds", "60"},
                        {.cwd = "", .capture_stdout = false});
    Stop stop_relay{relay};
    for (int i = 0; i < 500 && !(fs::exists(d.dir / "A") && fs::exists(d.dir / "B")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int port = free_port();
    std::ofstream(d.dir / "ser2net.yaml") << "connection: &line\n"
                                          << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
                                          << "  connector: serialdev," << (d.dir / "A").string() << ",19200n81,local\n"
                                          << "  options:\n    mdns: false\n";
    Child server = spawn("/usr/sbin/ser2net",
                         {"-n", "-u", "-c", (d.dir / "ser2net.yaml").string(), "-P", (d.dir / "ser2net.pid").string()},
                         {.cwd = "", .capture_stdout = false});
    Stop stop_server{server};
    ASSERT_TRUE(wait_listening(port, 10)) << "ser2net did not listen";
    const int err = d.err("sender.err");
    Child sender =
        spawn(pcord_bin(), {"-X", "-B19200", "-Ptelnet:127.0.0.1:" + std::to_string(port), "S", "report.pdf"},
              {.cwd = d.send_dir.string(), .capture_stdout = true, .stderr_fd = err});
    EXPECT_EQ(wait_exit(sender, 30), 1);
    ::close(err);
    const std::string said = read_all(d.dir / "sender.err");
    EXPECT_EQ(count_of(said, "no carrier"), 1u) << said;
    // Compares the whole of standard error, so any other line, before or after the message, fails
    // the test too. The count above only makes a repeated message easier to recognise.
    EXPECT_EQ(said, "pcord: no carrier on the line; a three-wire line needs --local\n") << said;
}

// --- an RFC 2217 server whose DCD the test sets -------------------------

struct StandIn {
    // Runs the Python server for one test and ends it with the object. `port` and `record` are set
    // before the constructor's body, which passes both on the command line.
    Child child;
    int port = free_port();
    fs::path record;
    // relay_to 0: no far end. drop_after < 0: DCD stays.
    StandIn(const Dirs& d, int dcd, int relay_to, long drop_after, long corrupt_at = -1)
        : record(d.dir / "standin.txt") {
        std::vector<std::string> args = {std::string(PCORD_TEST_SUPPORT) + "/rfc2217_standin.py",
                                         "--listen",
                                         std::to_string(port),
                                         "--dcd",
                                         std::to_string(dcd),
                                         "--drop-dcd-after",
                                         std::to_string(drop_after),
                                         "--record",
                                         record.string()};
        if (relay_to) args.insert(args.end(), {"--relay-to", std::to_string(relay_to)});
        // Here 0 is a valid position and is passed on; only a negative value means that no byte is
        // damaged.
        if (corrupt_at >= 0) args.insert(args.end(), {"--corrupt-at", std::to_string(corrupt_at)});
        child = spawn("/usr/bin/python3", args, {.cwd = "", .capture_stdout = false});
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and
        // GoogleTest does not allow that in a constructor. The test therefore goes on even if the
        // server did not come up.
        EXPECT_TRUE(wait_listening(port, 10)) << "the stand-in did not listen";
    }
    ~StandIn() {
        kill(child.pid, SIGTERM);
        wait_exit(child, 5);
    }
    // Reads the record anew on each call. The tests call it while the server is still running, so
    // they count on its lines having reached the file once the pcord processes have ended.
    std::vector<std::string> said() const { return read_lines(record); }
};

// Compares whole lines, so "SB 44 5 3" is not found in a longer line that merely begins that way.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TelnetPeerComPort, ADcdLowFromTheStartOfASendIsNoCarrierSaidOnce) {
    Dirs d;
    // DCD is low, there is no far end and no drop is due, so the carrier is the only thing that
    // can end the run.
    StandIn server(d, 0, 0, -1);
    write_bytes(d.send_dir / "report.pdf", std::vector<uint8_t>(100, 'x'));
    const int err = d.err("sender.err");
    Child sender =
        spawn(pcord_bin(),
              {"--quiet", "-X", "-B19200", "-Ptelnet:127.0.0.1:" + std::to_string(server.port), "S", "report.pdf"},
              {.cwd = d.send_dir.string(), .capture_stdout = true, .stderr_fd = err});
    EXPECT_EQ(wait_exit(sender, 20), 1);
    ::close(err);
    const std::string said = read_all(d.dir / "sender.err");
    EXPECT_EQ(count_of(said, "no carrier"), 1u) << said;
    EXPECT_NE(said.find("pcord: no carrier on the line; a three-wire line needs --local\n"), std::string::npos) << said;
}

TEST(TelnetPeerComPort, ADcdLowFromTheStartIsNoCarrierWithTheReason) {
    Dirs d;
    StandIn server(d, 0, 0, -1);
    const int err = d.err("receiver.err");
    Child receiver =
        spawn(pcord_bin(), {"--quiet", "-X", "-B19200", "-Ptelnet:127.0.0.1:" + std::to_string(server.port), "R"},
              {.cwd = d.recv_dir.string(), .capture_stdout = true, .stderr_fd = err});
    EXPECT_EQ(wait_exit(receiver, 20), 1);
    ::close(err);
    EXPECT_EQ(drain_stdout(receiver), "");
    EXPECT_NE(read_all(d.dir / "receiver.err").find("no carrier on the line; a three-wire line needs --local"),
              std::string::npos)
        << read_all(d.dir / "receiver.err");
    EXPECT_EQ(count_of(read_all(d.dir / "receiver.err"), "no carrier"), 1u) << read_all(d.dir / "receiver.err");
    // The remote port was set as a serial port would be: 19200 8N1,
    // RTS/CTS, DTR on, DCD reported.
    const auto said = server.said();
    // The rate travels as four bytes, highest first: 0 0 75 0 is 75 * 256 = 19200, as in -B19200.
    // Each line must be in the record somewhere; their order is not tested.
    for (const char* line : {"WILL 0", "DO 0", "WILL 3", "DO 3", "WILL 44", "SB 44 1 0 0 75 0", "SB 44 2 8",
                             "SB 44 3 1", "SB 44 4 1", "SB 44 5 3", "SB 44 5 8", "SB 44 11 128"})
        EXPECT_TRUE(has(said, line)) << line;
}

TEST(TelnetPeerComPort, WithLocalTheDcdIsIgnoredAndABatchGoesThrough) {
    Dirs d;
    const std::vector<std::string> names = write_batch(d.send_dir, false);
    const int far_port = free_port();
    Child receiver = spawn(pcord_bin(), {"--quiet", "-L4000000", "-B19200", "-Ptcp::" + std::to_string(far_port), "R"},
                           {.cwd = d.recv_dir.string(), .capture_stdout = false});
    ASSERT_TRUE(wait_listening(far_port, 10));
    StandIn server(d, 0, far_port, -1);
    std::vector<std::string> args = {
        "--quiet", "--local", "-L4000000", "-B19200", "-Ptelnet:127.0.0.1:" + std::to_string(server.port), "S"};
    args.insert(args.end(), names.begin(), names.end());
    Child sender = spawn(pcord_bin(), args, {.cwd = d.send_dir.string(), .capture_stdout = false});
    EXPECT_EQ(wait_exit(sender, 60), 0);
    EXPECT_EQ(wait_exit(receiver, 30), 0);
    expect_delivered(d, names);
    const auto said = server.said();
    EXPECT_TRUE(has(said, "SB 44 5 1")) << "no flow control with --local";
    // The hardware flow control asked for without --local must not be requested at all, not even
    // before the other setting.
    EXPECT_FALSE(has(said, "SB 44 5 3"));
    // The sender empties its receive side before each header: the server
    // is asked to do the same with what it has received.
    EXPECT_TRUE(has(said, "SB 44 12 1"));
}

TEST(TelnetPeerComPort, AResendRequestPurgesWhatTheServerHasYetToSend) {
    Dirs d;
    // Paced at 115200 (the far line's rate): the transmit ring still holds
    // bytes when the discard comes, as on a serial port.
    write_pattern_file(d.send_dir / "big.bin", 150000, 9);
    // At 115200 bit/s, ten bits to a byte, the 150000 bytes take about 13 s, well within the 60 s
    // the sender is given.
    const int far_port = free_port();
    Child receiver = spawn(pcord_bin(), {"--quiet", "-L4000000", "-B19200", "-Ptcp::" + std::to_string(far_port), "R"},
                           {.cwd = d.recv_dir.string(), .capture_stdout = false});
    ASSERT_TRUE(wait_listening(far_port, 10));
    // A byte well inside the first data frame is damaged on its way.
    StandIn server(d, 1, far_port, -1, 20000);
    Child sender =
        spawn(pcord_bin(),
              {"--quiet", "-L115200", "-B19200", "-Ptelnet:127.0.0.1:" + std::to_string(server.port), "S", "big.bin"},
              {.cwd = d.send_dir.string(), .capture_stdout = false});
    EXPECT_EQ(wait_exit(sender, 60), 0);
    EXPECT_EQ(wait_exit(receiver, 30), 0);
    expect_delivered(d, {"big.bin"});
    const auto said = server.said();
    // Shows that the damage really happened. Without it the test could pass on a clean transfer,
    // where the files are identical anyway.
    EXPECT_TRUE(has(said, "corrupted byte 20000"));
    EXPECT_TRUE(has(said, "SB 44 12 2")) << "no purge of the server's output at the sender's discard";
}

TEST(TelnetPeerComPort, ADcdDropMidTransferEndsTheReceiverAsAHangUp) {
    Dirs d;
    write_pattern_file(d.send_dir / "big.bin", 3000000, 3);
    const int far_port = free_port();
    const int err = d.err("receiver.err");
    // The sender is the raw end behind the server; the receiver watches DCD.
    Child sender =
        spawn(pcord_bin(), {"--quiet", "-L4000000", "-B19200", "-Ptcp::" + std::to_string(far_port), "S", "big.bin"},
              {.cwd = d.send_dir.string(), .capture_stdout = false});
    ASSERT_TRUE(wait_listening(far_port, 10));
    // DCD starts high and is due to fall after 200000 bytes, early in a file of 3000000, so the
    // transfer is under way and far from its end.
    StandIn server(d, 1, far_port, 200000);
    Child receiver = spawn(
        pcord_bin(), {"--quiet", "-L4000000", "-B19200", "-Ptelnet:127.0.0.1:" + std::to_string(server.port), "R"},
        {.cwd = d.recv_dir.string(), .capture_stdout = false, .stderr_fd = err});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(receiver, 30), 1);
    // The wait above allows 30 s only so that a slow ending is still collected; this limit is the
    // real demand. An end that came from a long timeout instead of the lost carrier would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(wait_exit(sender, 30), 1);
    ::close(err);
    const auto said = server.said();
    EXPECT_TRUE(
        std::any_of(said.begin(), said.end(), [](const std::string& l) { return l.rfind("DCD dropped", 0) == 0; }));
    // file_size throws for a path that does not exist, and the receiver may have ended without
    // leaving a file; that counts as 0 bytes.
    const auto got = fs::exists(d.recv_dir / "big.bin") ? fs::file_size(d.recv_dir / "big.bin") : 0;
    EXPECT_LT(got, 3000000u);
    EXPECT_FALSE(fs::exists(d.recv_dir / "pcord.log"));
}

// --- pcord to pcord over telnet -----------------------------------------

struct PeerCase {
    const char* name;
    bool receiver_listens;
    const char* host;
    // One of pcord's own arguments, passed unchanged to both ends; it also decides the size of the
    // batch.
    const char* speed;
};

class TelnetPeerPcord : public ::testing::TestWithParam<PeerCase> {};

TEST_P(TelnetPeerPcord, ABatchArrivesIdenticalBothWays) {
    const PeerCase& c = GetParam();
    Dirs d;
    // Any speed but -L4000000 gets the small batch. The comparison goes through std::string
    // because two `const char*` would compare as addresses.
    const bool paced = std::string(c.speed) != "-L4000000";
    const std::vector<std::string> names = write_batch(d.send_dir, paced);
    const int port = free_port();
    const std::string listen = "-Ptelnet::" + std::to_string(port);
    const std::string connect = std::string("-Ptelnet:") + c.host + ":" + std::to_string(port);
    // Exactly one end gets the form with an empty host, which listens, and the other the form with
    // a host, which connects.
    std::vector<std::string> sender = {"--quiet", c.speed, "-B19200", c.receiver_listens ? connect : listen, "S"};
    sender.insert(sender.end(), names.begin(), names.end());
    const std::vector<std::string> receiver = {"--quiet", c.speed, "-B19200", c.receiver_listens ? listen : connect,
                                               "R"};
    Child first, second;
    if (c.receiver_listens) {
        first = spawn(pcord_bin(), receiver, {.cwd = d.recv_dir.string(), .capture_stdout = false});
        ASSERT_TRUE(wait_listening(port, 10));
        second = spawn(pcord_bin(), sender, {.cwd = d.send_dir.string(), .capture_stdout = false});
    } else {
        first = spawn(pcord_bin(), sender, {.cwd = d.send_dir.string(), .capture_stdout = false});
        ASSERT_TRUE(wait_listening(port, 10));
        second = spawn(pcord_bin(), receiver, {.cwd = d.recv_dir.string(), .capture_stdout = false});
    }
    EXPECT_EQ(wait_exit(first, 60), 0);
    EXPECT_EQ(wait_exit(second, 60), 0);
    expect_delivered(d, names);
}

INSTANTIATE_TEST_SUITE_P(Directions, TelnetPeerPcord,
                         ::testing::Values(PeerCase{"ReceiverListensUnpaced", true, "127.0.0.1", "-L4000000"},
                                           PeerCase{"SenderListensIPv6Unpaced", false, "[::1]", "-L4000000"},
                                           PeerCase{"ReceiverListensAt19200", true, "localhost", "-X"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the listening line ---------------------------------------------------

// Connects to 127.0.0.1:port and closes at once, with a reset when `reset`.
void knock(int port, bool reset) {
    const int fd = connect_loopback(port);
    if (fd < 0) return;
    if (reset) {
        // Lingering switched on with a time of 0 makes close() send a reset; without it the peer
        // sees an ordinary end of the stream.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
}

class TelnetPeerScan : public ::testing::TestWithParam<const char*> {};

TEST_P(TelnetPeerScan, ConnectionsEndingBeforeTheirFirstByteDoNotEndAListeningReceiver) {
    Dirs d;
    const std::vector<std::string> names = write_batch(d.send_dir, true);
    const int port = free_port();
    const std::string scheme = GetParam();
    const int err = d.err("receiver.err");
    Child receiver =
        spawn(pcord_bin(),
              {"--quiet", "-L4000000", "-B19200", "-P" + scheme + "::" + std::to_string(port) + "@127.0.0.1", "R"},
              {.cwd = d.recv_dir.string(), .capture_stdout = false, .stderr_fd = err});
    ASSERT_TRUE(wait_listening(port, 10));
    // A port scan: one closes, one resets, with a pause that lets the
    // receiver take each.
    for (const bool reset : {false, true, false}) {
        knock(port, reset);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
        // ended, so each knock is checked by itself.
        EXPECT_EQ(waitpid(receiver.pid, nullptr, WNOHANG), 0) << "the receiver ended";
    }
    std::vector<std::string> args = {"--quiet", "-L4000000", "-B19200",
                                     "-P" + scheme + ":127.0.0.1:" + std::to_string(port), "S"};
    args.insert(args.end(), names.begin(), names.end());
    // The fourth connection to the same listener. It must be served in full, so surviving the
    // knocks is not enough: the receiver has to be listening again on the same port.
    Child sender = spawn(pcord_bin(), args, {.cwd = d.send_dir.string(), .capture_stdout = false});
    EXPECT_EQ(wait_exit(sender, 60), 0);
    EXPECT_EQ(wait_exit(receiver, 30), 0);
    ::close(err);
    expect_delivered(d, names);
    const std::string said = read_all(d.dir / "receiver.err");
    // rfind from position 0 can match only at the very start, so the waiting line, with the
    // address it is bound to, must come before everything else.
    EXPECT_EQ(said.rfind("pcord: waiting for a connection on TCP port " + std::to_string(port) + " at 127.0.0.1\n", 0),
              0u)
        << said;
    EXPECT_NE(said.find("the connection ended before its first byte; listening on"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Schemes, TelnetPeerScan, ::testing::Values("tcp", "telnet"),
                         [](const auto& info) { return std::string(info.param); });

TEST(TelnetPeerListen, OneAddressOnlyRefusesTheOthers) {
    Dirs d;
    const int port = free_port();
    Child receiver = spawn(pcord_bin(), {"--quiet", "-X", "-B19200", "-Ptcp::" + std::to_string(port) + "@[::1]", "R"},
                           {.cwd = d.recv_dir.string(), .capture_stdout = false});
    // No transfer ever takes place here, so the receiver has to be ended by the test.
    Stop stop{receiver};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 127.0.0.1 is not listened on: refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);
    const int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(uint16_t(port));
    EXPECT_EQ(connect(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
    close(fd6);
}

// The test itself plays the telnet server and sends its refusal at once, without reading what
// pcord offers.
TEST(TelnetPeerListen, ATelnetPeerThatRefusesBinaryCannotBeOpened) {
    Dirs d;
    int port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    const int err = d.err("err");
    const std::string device = "telnet:127.0.0.1:" + std::to_string(port);
    Child child = spawn(pcord_bin(), {"--quiet", "-X", "-B19200", "-P" + device, "R"},
                        {.cwd = d.recv_dir.string(), .capture_stdout = true, .stderr_fd = err});
    const int peer = accept(listener, nullptr, nullptr);
    const uint8_t refusal[] = {255, 252, 0, 255, 254, 0};  // WONT BINARY, DONT BINARY
    EXPECT_EQ(write(peer, refusal, sizeof refusal), ssize_t(sizeof refusal));
    EXPECT_EQ(wait_exit(child, 20), 1);
    ::close(err);
    // The connection stays open until pcord has ended, so the refusal is what ends it and not a
    // closed connection.
    close(peer);
    close(listener);
    // Standard output carries the general message and standard error the reason, with the device
    // as given after -P.
    EXPECT_EQ(drain_stdout(child), "ERROR!, can not open Com port\n");
    EXPECT_EQ(read_all(d.dir / "err"), "pcord: " + device + ": the telnet peer refuses binary mode\n");
}

}  // namespace
