// Two real pcord processes over the virtual null-modem with standard error
// on a file, as a host that logs it has it: the plain progress lines, and
// not one escape sequence; with standard error on a terminal the window is
// not drawn on, the count is rewritten in place.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/common/pty_pair.h"
#include "support/common/test_data.h"

namespace fs = std::filesystem;

namespace {

struct Cable {
    fs::path dir = make_temp_dir();
    Child relay;
    Cable() {
        relay = spawn(nullmodem_bin(), {"--rate", "19200", "--link-a", (dir / "A").string(), "--link-b",
                                        (dir / "B").string(), "--max-seconds", "120"});
        for (int i = 0; i < 500 && !(fs::exists(dir / "A") && fs::exists(dir / "B")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Cable() {
        kill(relay.pid, SIGTERM);
        wait_exit(relay, 5);
    }
};

Child start(const fs::path& cwd, const std::vector<std::string>& args, int stderr_fd) {
    ChildOptions o;
    o.cwd = cwd.string();
    o.capture_stdout = false;
    o.stderr_fd = stderr_fd;
    return spawn(pcord_bin(), args, o);
}

TEST(PlainProgress, BothEndsWriteReadableLinesToAFile) {
    Cable cable;
    fs::create_directories(cable.dir / "send");
    fs::create_directories(cable.dir / "recv");
    std::string data(12000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 300);
    std::ofstream(cable.dir / "send/DATA.BIN", std::ios::binary) << data;

    const int send_err = ::open((cable.dir / "send.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int recv_err = ::open((cable.dir / "recv.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Child receiver = start(cable.dir / "recv", {"-X", "-B19200", "-P" + (cable.dir / "B").string(), "R"}, recv_err);
    Child sender =
        start(cable.dir / "send", {"-X", "-B19200", "-P" + (cable.dir / "A").string(), "S", "DATA.BIN"}, send_err);
    EXPECT_EQ(wait_exit(sender, 60), 0);
    EXPECT_EQ(wait_exit(receiver, 60), 0);
    ::close(send_err);
    ::close(recv_err);

    for (const char* side : {"send.err", "recv.err"}) {
        const std::string text = read_text(cable.dir / side);
        SCOPED_TRACE(std::string(side) + ":\n" + text);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find('\r'), std::string::npos);
        const std::string verb = side[0] == 's' ? "Sending" : "Receiving";
        EXPECT_NE(text.find(verb + " DATA.BIN, 12000 bytes, ARQ\n"), std::string::npos);
        // The receiver counts as bytes come; the sender only while its
        // transmit ring is full, and 12000 bytes fit in it.
        if (side[0] == 'r') {
            EXPECT_TRUE(std::regex_search(text, std::regex("\n  [0-9]+ of 12000 bytes, [0-9]+%\n")));
        }
        EXPECT_TRUE(std::regex_search(
            text, std::regex("\nDATA\\.BIN: 12000 bytes in [0-9]+\\.[0-9] s, Efficiency Rating, [0-9]+%\n$")));
        // "A few short lines": 6 s of transfer.
        EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 14);
    }
    EXPECT_EQ(read_text(cable.dir / "recv/DATA.BIN"), data);
}

// The sender counts what the line has carried, not what it handed to its
// ring and the kernel: at 19200 bit/s (1920 bytes a second) no count runs
// ahead of the line, and the count keeps coming to the end of the file
// (it once read 93 % at a third of the time, then nothing for 12 s).
TEST(PlainProgress, TheSendersCountFollowsTheLine) {
    Cable cable;
    fs::create_directories(cable.dir / "send");
    fs::create_directories(cable.dir / "recv");
    const size_t size = 60000;
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + i / 700);
    std::ofstream(cable.dir / "send/SIXTY.BIN", std::ios::binary) << data;

    int err[2];
    ASSERT_EQ(pipe(err), 0);
    Child receiver = start(cable.dir / "recv", {"-X", "-B19200", "-P" + (cable.dir / "B").string(), "R"}, -1);
    Child sender =
        start(cable.dir / "send", {"-X", "-B19200", "-P" + (cable.dir / "A").string(), "S", "SIXTY.BIN"}, err[1]);
    ::close(err[1]);
    // Each line of the sender's standard error with the time it came.
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<double, std::string>> lines;
    std::string partial;
    const auto begin = Clock::now();
    for (;;) {
        const auto bytes = read_for(err[0], 10, 1);
        if (bytes.empty() && Clock::now() - begin > std::chrono::seconds(90)) break;
        const double at = std::chrono::duration<double>(Clock::now() - begin).count();
        partial.append(bytes.begin(), bytes.end());
        for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
            lines.emplace_back(at, partial.substr(0, end));
        if (!lines.empty() && lines.back().second.find("Efficiency Rating") != std::string::npos) break;
    }
    ::close(err[0]);
    EXPECT_EQ(wait_exit(sender, 60), 0);
    EXPECT_EQ(wait_exit(receiver, 60), 0);
    EXPECT_EQ(read_text(cable.dir / "recv/SIXTY.BIN"), data);

    std::string all;
    for (const auto& [at, text] : lines) all += std::to_string(at) + " " + text + "\n";
    SCOPED_TRACE(all);
    ASSERT_GE(lines.size(), 3u);
    const double first = lines.front().first;  // "Sending SIXTY.BIN, ...": the line is idle before it
    const std::regex count_line("  ([0-9]+) of 60000 bytes, [0-9]+%");
    int counts = 0;
    double previous = first;
    for (const auto& [at, text] : lines) {
        std::smatch m;
        if (std::regex_match(text, m, count_line)) {
            ++counts;
            // What 1920 bytes a second can have carried by now, with a second
            // to spare for the null-modem's own buffers and the scheduler.
            EXPECT_LE(std::stol(m[1]), long((at - first + 1.0) * 1920)) << text << " at " << at;
        }
        // A line at least every 10 % of the file (3.1 s of line time) and a second.
        EXPECT_LE(at - previous, 5.0) << text;
        previous = at;
    }
    EXPECT_GE(counts, 5);
}

// Standard output is not a terminal, so no window; standard error is one.
TEST(PlainProgress, ATerminalOnStandardErrorGetsTheCountInPlace) {
    Cable cable;
    fs::create_directories(cable.dir / "send");
    fs::create_directories(cable.dir / "recv");
    std::ofstream(cable.dir / "send/F.TXT") << std::string(9000, 'x');
    PtyPair terminal = pty_open();
    // The receiver counts as the bytes come (the sender only while its
    // transmit ring is full, and 9000 bytes fit).
    Child receiver =
        start(cable.dir / "recv", {"-X", "-B19200", "-P" + (cable.dir / "B").string(), "R"}, terminal.slave);
    Child sender = start(cable.dir / "send", {"-X", "-B19200", "-P" + (cable.dir / "A").string(), "S", "F.TXT"}, -1);
    std::string shown;
    for (int i = 0; i < 300 && shown.find("Efficiency Rating") == std::string::npos; ++i) {
        const auto bytes = read_for(terminal.master, 10);
        shown.append(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(wait_exit(sender, 60), 0);
    EXPECT_EQ(wait_exit(receiver, 60), 0);
    const auto rest = read_for(terminal.master, 20);
    shown.append(rest.begin(), rest.end());
    pty_close(terminal);
    SCOPED_TRACE(shown);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_NE(shown.find("Receiving F.TXT, 9000 bytes, ARQ\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(shown, std::regex("\r  [0-9]+ of 9000 bytes, [0-9]+%")));
    EXPECT_NE(shown.find("F.TXT: 9000 bytes in "), std::string::npos);
}

}  // namespace
