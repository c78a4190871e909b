// The real pcord binary on a real pty: opening, failing to open, and
// putting the line back on every way out.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/common/pty_pair.h"

namespace {

// Settings a terminal program might leave on the line: cooked, XON/XOFF,
// 7E1 at 9600, min 100 time 2.
termios cooked_settings(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    t.c_iflag |= ICRNL | IXON | IXOFF;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
    t.c_cc[VMIN] = 100;
    t.c_cc[VTIME] = 2;
    cfsetspeed(&t, B9600);
    return t;
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// Sets cooked settings on the pty and returns them as the kernel keeps them.
termios make_cooked(const PtyPair& pty) {
    termios t = cooked_settings(pty.slave);
    EXPECT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    termios kept{};
    tcgetattr(pty.slave, &kept);
    return kept;
}

// Waits until the line's settings differ from `original` (pcord has opened it).
bool wait_settings_change(int fd, const termios& original, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        termios now{};
        tcgetattr(fd, &now);
        if (!same_settings(now, original)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(PcordLine, ModeLetterXOnAPtyOpensClosesAndExitsZero) {
    PtyPair pty = pty_open();
    const termios original = make_cooked(pty);
    Child child = spawn(pcord_bin(), {"-L", "--19200", "-P" + pty.slave_path, "X"}, {.cwd = make_temp_dir()});
    EXPECT_EQ(wait_exit(child, 10), 0);
    EXPECT_EQ(drain_stdout(child), "");
    termios after{};
    tcgetattr(pty.slave, &after);
    EXPECT_TRUE(same_settings(after, original));
    pty_close(pty);
}

struct FailCase {
    const char* mode;
    int exit_code;
};

class PcordCannotOpen : public ::testing::TestWithParam<FailCase> {};

TEST_P(PcordCannotOpen, PrintsTheMessageAndEndsThroughCarrierLoss) {
    Child child = spawn(pcord_bin(), {"-L", "--2400", "-P/dev/null", GetParam().mode}, {.cwd = make_temp_dir()});
    EXPECT_EQ(wait_exit(child, 10), GetParam().exit_code);
    EXPECT_EQ(drain_stdout(child), "ERROR!, can not open Com port\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, PcordCannotOpen,
                         ::testing::Values(FailCase{"R", 1}, FailCase{"X", 0}, FailCase{"S", 0}));

TEST(PcordLine, ALockedDeviceCannotBeOpened) {
    PtyPair pty = pty_open();
    ASSERT_EQ(flock(pty.slave, LOCK_EX | LOCK_NB), 0);
    const std::string dir = make_temp_dir();
    const int err_fd = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Child child = spawn(pcord_bin(), {"-L", "--2400", "-P" + pty.slave_path, "R"}, {.cwd = dir, .stderr_fd = err_fd});
    EXPECT_EQ(wait_exit(child, 10), 1);
    ::close(err_fd);
    EXPECT_EQ(drain_stdout(child), "ERROR!, can not open Com port\n");
    std::ifstream in(dir + "/err");
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(said, "pcord: " + pty.slave_path + ": in use by another program\n");
    pty_close(pty);
}

// A port that is there but cannot be the line keeps the one message on
// standard output and says why on standard error.
TEST(PcordLine, APortThatCannotBeUsedSaysWhyOnStandardError) {
    PtyPair pty = pty_open();
    const std::string dir = make_temp_dir();
    const std::string plain = dir + "/plain-file";
    std::ofstream(plain) << "not a line\n";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"-X", "-B2400", "-P/dev/null", "R"}, "pcord: /dev/null: not a serial port or terminal\n"},
        {{"-X", "-B2400", "-P" + plain, "R"}, "pcord: " + plain + ": not a serial port or terminal\n"},
        {{"-L5000000", "-B2400", "-P" + pty.slave_path, "R"},
         "pcord: " + pty.slave_path + ": no such line rate: 5000000 bit/s (the rates termios names, 50 to 4000000)\n"},
        {{"-X", "-B2400", "-P" + dir, "R"}, "pcord: " + dir + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        const std::string err = dir + "/err";
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Child child = spawn(pcord_bin(), c.args, {.cwd = dir, .stderr_fd = err_fd});
        EXPECT_EQ(wait_exit(child, 10), 1) << c.args[2];
        ::close(err_fd);
        EXPECT_EQ(drain_stdout(child), "ERROR!, can not open Com port\n") << c.args[2];
        std::ifstream in(err);
        const std::string said((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(said, c.said);
    }
    pty_close(pty);
}

// A send session with no files waits in the end-of-batch exchange: HAIL
// Whether the process sits in write() (its current system call), waiting up
// to `seconds` for it to get there.
bool wait_in_write(pid_t pid, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        if (in >> number && number == SYS_write) return true;

        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// EOT, then three seconds for the ACK, over and over.
TEST(PcordLine, SigtermDuringAWaitRestoresTheLineExactlyAndExitsOne) {
    PtyPair pty = pty_open();
    const termios original = make_cooked(pty);
    Child child = spawn(pcord_bin(), {"-L", "--19200", "-P" + pty.slave_path, "S"}, {.cwd = make_temp_dir()});
    ASSERT_TRUE(wait_settings_change(pty.slave, original, 5));
    const auto batch_end = read_for(pty.master, 500, 2);
    EXPECT_EQ(batch_end, (std::vector<uint8_t>{0xAE, 0x04}));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child, 5), 1);
    termios after{};
    tcgetattr(pty.slave, &after);
    EXPECT_TRUE(same_settings(after, original));
    pty_close(pty);
}

// A write that blocks (here the window's, to a terminal stopped with XOFF)
// must not keep a terminating signal waiting: the line and the terminal are
// put back and the process ends with 1 within the 2 s grace.
TEST(PcordLine, SigtermWhileTheTerminalIsStoppedStillEndsInTime) {
    PtyPair line = pty_open();
    PtyPair terminal = pty_open();
    const termios original = make_cooked(line);
    termios flow{};
    tcgetattr(terminal.slave, &flow);
    flow.c_iflag |= IXON;
    flow.c_cc[VSTOP] = 0x13;
    flow.c_cc[VSTART] = 0x11;
    tcsetattr(terminal.slave, TCSANOW, &flow);
    write_all(terminal.master, {0x13});  // XOFF: output to the terminal stops
    termios terminal_before{};
    tcgetattr(terminal.slave, &terminal_before);

    Child child = spawn(pcord_bin(), {"-X", "-B2400", "-P" + line.slave_path, "R"},
                        {.cwd = make_temp_dir(), .capture_stdout = false, .stdout_fd = terminal.slave});
    ASSERT_TRUE(wait_settings_change(line.slave, original, 5));
    // The window's first write is blocked in the kernel.
    EXPECT_TRUE(wait_in_write(child.pid, 5));
    const auto start = std::chrono::steady_clock::now();
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child, 6), 1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 4.0);
    termios after{};
    tcgetattr(line.slave, &after);
    EXPECT_TRUE(same_settings(after, original));
    tcgetattr(terminal.slave, &after);
    EXPECT_TRUE(same_settings(after, terminal_before));
    pty_close(terminal);
    pty_close(line);
}

class PcordStdio : public ::testing::TestWithParam<bool> {};

TEST_P(PcordStdio, LineOnStandardInputAndOutputIsPutBackAsTheHostLeftIt) {
    const bool nonblocking = GetParam();
    PtyPair pty = pty_open();
    const termios original = make_cooked(pty);
    const int flags = fcntl(pty.slave, F_GETFL);
    fcntl(pty.slave, F_SETFL, nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
    const int host_flags = fcntl(pty.slave, F_GETFL);
    ChildOptions options{
        .cwd = make_temp_dir(), .capture_stdout = false, .stdin_fd = pty.slave, .stdout_fd = pty.slave};
    Child child = spawn(pcord_bin(), {"-L", "--19200", "-P-", "S"}, options);
    ASSERT_TRUE(wait_settings_change(pty.slave, original, 5));
    termios running{};
    tcgetattr(pty.slave, &running);
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(running.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(running.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetospeed(&running), B9600);  // the host's speed stays
    EXPECT_EQ(fcntl(pty.slave, F_GETFL), host_flags);
    // Only protocol bytes on the line.
    EXPECT_EQ(read_for(pty.master, 500, 2), (std::vector<uint8_t>{0xAE, 0x04}));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child, 5), 1);
    termios after{};
    tcgetattr(pty.slave, &after);
    EXPECT_TRUE(same_settings(after, original));
    EXPECT_EQ(fcntl(pty.slave, F_GETFL), host_flags);
    pty_close(pty);
}

INSTANTIATE_TEST_SUITE_P(Blocking, PcordStdio, ::testing::Values(false, true));

TEST(PcordLine, PipesOnStandardInputAndOutputAreUsedAsTheyAre) {
    int to_pcord[2];
    ASSERT_EQ(pipe(to_pcord), 0);
    ChildOptions options{.cwd = make_temp_dir(), .capture_stdout = true, .stdin_fd = to_pcord[0]};
    Child child = spawn(pcord_bin(), {"-L", "--19200", "-P-", "S"}, options);
    close(to_pcord[0]);
    EXPECT_EQ(read_for(child.stdout_fd, 500, 2), (std::vector<uint8_t>{0xAE, 0x04}));
    // The other end goes away: carrier lost, and the batch loop ends.
    close(to_pcord[1]);
    EXPECT_EQ(wait_exit(child, 5), 0);
}

}  // namespace

namespace {

// A send-list entry that cannot go is named with its reason on standard
// error (here a file: plain lines) while the batch goes on to the next.
TEST(PcordLine, SkippedFilesAreNamedOnStandardError) {
    PtyPair line = pty_open();
    const std::string dir = make_temp_dir();
    std::filesystem::create_directory(dir + "/folder");
    const std::string err = dir + "/err";
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Child child = spawn(pcord_bin(), {"-X", "-B2400", "-P" + line.slave_path, "S", "notes.txt", "folder"},
                        {.cwd = dir, .stderr_fd = err_fd});
    ::close(err_fd);
    // A HAIL for each entry, then the batch end: both were skipped by then.
    const auto sent = read_for(line.master, 1000, 4);
    EXPECT_GE(sent.size(), 4u);
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child, 10), 1);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(said.find("pcord: notes.txt: No such file or directory, skipped\n"), std::string::npos) << said;
    EXPECT_NE(said.find("pcord: folder: Is a directory, skipped\n"), std::string::npos) << said;
    pty_close(line);
}

}  // namespace
