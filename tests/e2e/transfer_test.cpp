// Two real pcord processes over the virtual null-modem.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/common/pty_pair.h"
#include "support/common/test_data.h"

namespace fs = std::filesystem;

namespace {

void set_mtime(const fs::path& path, time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A null-modem with two pcord ends: sender in <dir>/send, receiver in <dir>/recv.
struct Link {
    fs::path dir;
    fs::path send_dir;
    fs::path recv_dir;
    Child relay;
    int relay_err = -1;

    explicit Link(const std::vector<std::string>& options) {
        dir = make_temp_dir();
        send_dir = dir / "send";
        recv_dir = dir / "recv";
        fs::create_directories(send_dir);
        fs::create_directories(recv_dir);
        std::vector<std::string> args = {
            "--link-a",  (dir / "A").string(),       "--link-b", (dir / "B").string(), "--max-seconds", "600",
            "--capture", (dir / "line.cap").string()};
        args.insert(args.end(), options.begin(), options.end());
        for (size_t i = 0; i + 1 < options.size(); ++i)
            if (options[i] == "--rate" && options[i + 1] == "0") rate = "-L4000000";
        relay_err = ::open((dir / "nullmodem.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ChildOptions o;
        o.stderr_fd = relay_err;
        relay = spawn(nullmodem_bin(), args, o);
        for (int i = 0; i < 500 && !(fs::exists(dir / "A") && fs::exists(dir / "B")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Link() {
        if (relay.pid > 0) {
            kill(relay.pid, SIGTERM);
            wait_exit(relay, 5);
        }
        if (relay_err >= 0) ::close(relay_err);
    }

    // The port rate, -X: the line speed; a test may set the fastest rate a
    // port can be set to.
    std::string rate = "-X";

    Child start(const std::string& speed, const std::string& side, const std::string& mode,
                const std::vector<std::string>& files, const fs::path& cwd) {
        std::vector<std::string> args = {rate, "-B" + speed, "-P" + (dir / side).string(), mode};
        args.insert(args.end(), files.begin(), files.end());
        ChildOptions o;
        o.cwd = cwd.string();
        o.capture_stdout = false;
        return spawn(pcord_bin(), args, o);
    }
};

struct Outcome {
    int sender = -2;
    int receiver = -2;
};

Outcome run_batch(Link& link, const std::string& speed, const std::vector<std::string>& files, double seconds) {
    Child receiver = link.start(speed, "B", "R", {}, link.recv_dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Child sender = link.start(speed, "A", "S", files, link.send_dir);
    Outcome out;
    out.sender = wait_exit(sender, seconds);
    out.receiver = wait_exit(receiver, seconds);
    return out;
}

void expect_identical(const Link& link, const std::string& name, bool check_date = true) {
    const fs::path sent = link.send_dir / name;
    const fs::path got = link.recv_dir / name;
    ASSERT_TRUE(fs::exists(got)) << name;
    EXPECT_EQ(fs::file_size(got), fs::file_size(sent)) << name;
    EXPECT_TRUE(read_text(sent) == read_text(got)) << name << " differs";
    if (check_date) {
        EXPECT_EQ(mtime_of(got), mtime_of(sent) & ~time_t(1)) << name;
    }
}

void expect_logged(const fs::path& log, const std::vector<std::string>& names) {
    const auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), names.size()) << log;
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lines[i].rfind(names[i], 0), 0u) << lines[i];
}

void mixed_batch(const std::string& speed, size_t block) {
    Link link({"--rate", "0"});
    const std::vector<std::pair<std::string, size_t>> files = {
        {"empty.bin", 0}, {"one.bin", 1}, {"blocks.bin", 4 * block}, {"big.bin", 600 * 1000}};
    std::vector<std::string> names;
    time_t when = 1600000000;
    for (auto& [name, size] : files) {
        write_pattern_file(link.send_dir / name, size, unsigned(size));
        set_mtime(link.send_dir / name, when += 3601);
        names.push_back(name);
    }
    const Outcome out = run_batch(link, speed, names, 120);
    EXPECT_EQ(out.sender, 0);
    EXPECT_EQ(out.receiver, 0);
    for (auto& name : names) expect_identical(link, name);
    expect_logged(link.send_dir / "pcord.log", names);
    expect_logged(link.recv_dir / "pcord.log", names);
}

TEST(EndToEnd, MixedBatchInCrcMode) { mixed_batch("2400", 512); }

TEST(EndToEnd, MixedBatchInArqMode) { mixed_batch("19200", 16384); }

TEST(EndToEnd, NoisyLineDeliversEveryCompletedFileIntact) {
    Link link({"--rate", "0", "--seed", "7", "--ber", "ab:1e-5", "--drop", "ab:2e-6", "--noise-interval", "ab:20",
               "--noise-length", "8"});
    std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    for (size_t i = 0; i < names.size(); ++i) write_pattern_file(link.send_dir / names[i], 70000, unsigned(i + 11));
    const Outcome out = run_batch(link, "2400", names, 500);
    for (const auto& line : read_lines(link.recv_dir / "pcord.log")) {
        const std::string name = line.substr(0, line.find(' '));
        expect_identical(link, name, false);
    }
    EXPECT_EQ(out.sender, 0);
    EXPECT_EQ(out.receiver, 0);
    expect_logged(link.recv_dir / "pcord.log", names);
}

TEST(EndToEnd, HangUpMidFileFailsBothEndsAndKeepsThePartialFile) {
    Link link({"--rate", "0", "--hangup-after-bytes", "60000"});
    write_pattern_file(link.send_dir / "cut.bin", 200000, 5);
    const Outcome out = run_batch(link, "2400", {"cut.bin"}, 60);
    EXPECT_EQ(out.sender, 1);
    EXPECT_EQ(out.receiver, 1);
    const std::string sent = read_text(link.send_dir / "cut.bin");
    const std::string got = read_text(link.recv_dir / "cut.bin");
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), sent.size());
    EXPECT_EQ(got.size() % 512, 0u);
    EXPECT_TRUE(sent.compare(0, got.size(), got) == 0) << "the partial file is not what was sent";
    EXPECT_FALSE(fs::exists(link.recv_dir / "pcord.log"));
}

TEST(EndToEnd, TenSecondStallIsSurvived) {
    Link link({"--rate", "19200", "--stall-after", "ab:6000", "--stall-seconds", "10"});
    write_pattern_file(link.send_dir / "stall.bin", 9000, 9);  // the stall comes after 6000
    const Outcome out = run_batch(link, "19200", {"stall.bin"}, 300);
    EXPECT_EQ(out.sender, 0);
    EXPECT_EQ(out.receiver, 0);
    expect_identical(link, "stall.bin");
}

// The same noisy line paced at 19200 bit/s, with pcord's port set far
// faster (-L4000000): the rate it paces by comes from the pty's
// back-pressure, and a resend request's discard takes the kernel's queue.
TEST(EndToEnd, NoisyPacedLineWithAFastPortRateDeliversEveryFileIntact) {
    Link link({"--rate", "19200", "--seed", "7", "--ber", "ab:1e-5", "--drop", "ab:2e-6", "--noise-interval", "ab:20",
               "--noise-length", "8"});
    link.rate = "-L4000000";
    std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    for (size_t i = 0; i < names.size(); ++i) write_pattern_file(link.send_dir / names[i], 10000, unsigned(i + 21));
    const Outcome out = run_batch(link, "2400", names, 400);
    EXPECT_EQ(out.sender, 0);
    EXPECT_EQ(out.receiver, 0);
    for (const auto& name : names) expect_identical(link, name, false);
    expect_logged(link.recv_dir / "pcord.log", names);
}

// Files made of the line's own byte groups: one of exactly one block, one
// whose short last block is protocol-like too, and a small one, with
// random ones beside them.
struct FileSpec {
    std::string name;
    size_t size;
    bool protocol_like;
};

std::vector<std::string> write_files(const Link& link, const std::vector<FileSpec>& files) {
    std::vector<std::string> names;
    uint32_t seed = 100;
    for (const FileSpec& f : files) {
        if (f.protocol_like)
            write_protocol_like_file(link.send_dir / f.name, f.size, ++seed);
        else
            write_pattern_file(link.send_dir / f.name, f.size, ++seed);
        names.push_back(f.name);
    }
    return names;
}

// Every file delivered byte-identical and logged on both ends, both exits 0.
void expect_batch_delivered(const Link& link, const std::vector<std::string>& names, const Outcome& out) {
    EXPECT_EQ(out.sender, 0);
    EXPECT_EQ(out.receiver, 0);
    for (const auto& name : names) expect_identical(link, name, false);
    expect_logged(link.send_dir / "pcord.log", names);
    expect_logged(link.recv_dir / "pcord.log", names);
}

const std::vector<FileSpec> CRC_PROTOCOL_FILES = {
    {"one.blk", 2048, true}, {"random.bin", 900, false}, {"last.blk", 2600, true}, {"small.blk", 300, true}};
const std::vector<FileSpec> ARQ_PROTOCOL_FILES = {
    {"one.blk", 16384, true}, {"random.bin", 900, false}, {"last.blk", 16384 + 3000, true}};

TEST(EndToEnd, ProtocolLikeFilesInCrcModeAt2400) {
    Link link({"--rate", "2400"});
    const auto names = write_files(link, CRC_PROTOCOL_FILES);
    expect_batch_delivered(link, names, run_batch(link, "2400", names, 200));
}

TEST(EndToEnd, ProtocolLikeFilesInArqModeAt19200) {
    Link link({"--rate", "19200"});
    const auto names = write_files(link, ARQ_PROTOCOL_FILES);
    expect_batch_delivered(link, names, run_batch(link, "19200", names, 200));
}

// Unpaced, with many blocks: every alignment of every group meets a block
// boundary somewhere.
TEST(EndToEnd, LargeProtocolLikeFilesUnpacedInBothModes) {
    for (const char* speed : {"2400", "19200"}) {
        SCOPED_TRACE(speed);
        Link link({"--rate", "0"});
        const auto names = write_files(link, {{"big.blk", 700000, true}, {"mid.blk", 16385, true}});
        expect_batch_delivered(link, names, run_batch(link, speed, names, 120));
    }
}

// One protocol unit damaged on an otherwise clean line (the null-modem's
// --damage): whatever was hit, every file arrives and both ends end 0.
struct Damage {
    const char* what;
    const char* speed;
    std::vector<std::string> units;
};

void damaged_batch(const Damage& d, const std::vector<FileSpec>& files) {
    SCOPED_TRACE(d.what);
    std::vector<std::string> options = {"--rate", d.speed};
    for (const auto& unit : d.units) options.insert(options.end(), {"--damage", unit});
    Link link(options);
    const auto names = write_files(link, files);
    expect_batch_delivered(link, names, run_batch(link, d.speed, names, 400));
}

// A damaged data frame or RecoveryCall: the recovery brings the file in.
TEST(EndToEnd, DamagedFrameOrRecoveryCallCostsNoFile) {
    for (const Damage& d : {Damage{"first data frame at 19200", "19200", {"frame:1"}},
                            Damage{"RecoveryCall at 19200", "19200", {"frame:1", "recovery-call:1"}}})
        damaged_batch(d, ARQ_PROTOCOL_FILES);
}

// The header or the first frame of a protocol-like file damaged at 2400:
// the stale frames still in the line after the ResendRequest must not cost
// the file, nor a HAIL EOT in them end the batch.
TEST(EndToEnd, DISABLED_DamagedHeaderOrFrameOfAProtocolLikeFileAt2400CostsNoFile) {
    for (const Damage& d :
         {Damage{"header at 2400", "2400", {"header:1"}}, Damage{"first data frame at 2400", "2400", {"frame:1"}}})
        damaged_batch(d, {{"last.blk", 2049, true}, {"one.blk", 2048, true}, {"small.blk", 300, true}});
}

// A damaged EOT at 19200: the receiver's ReadySignal and CompletionAck come
// back to back; the sender must not discard the CompletionAck.
TEST(EndToEnd, DISABLED_DamagedEotAt19200CostsNoFile) {
    damaged_batch({"first file's EOT at 19200", "19200", {"eot:1"}}, ARQ_PROTOCOL_FILES);
}

// A damaged CompletionAck: the file is in, the rest of the batch must follow.
TEST(EndToEnd, DISABLED_DamagedCompletionAckCostsNoFile) {
    for (const Damage& d : {Damage{"first CompletionAck at 19200", "19200", {"completion-ack:1"}},
                            Damage{"first CompletionAck at 2400", "2400", {"completion-ack:1"}}})
        damaged_batch(d, d.speed == std::string("2400") ? CRC_PROTOCOL_FILES : ARQ_PROTOCOL_FILES);
}

}  // namespace
