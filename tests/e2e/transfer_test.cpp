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

    // Standard error of each end, "send.err" and "recv.err" in `dir`.
    bool keep_stderr = false;

    Child start(const std::string& speed, const std::string& side, const std::string& mode,
                const std::vector<std::string>& files, const fs::path& cwd) {
        std::vector<std::string> args = {rate, "-B" + speed, "-P" + (dir / side).string(), mode};
        args.insert(args.end(), files.begin(), files.end());
        ChildOptions o;
        o.cwd = cwd.string();
        o.capture_stdout = false;
        int err = -1;
        if (keep_stderr) {
            const fs::path path = dir / (mode == "S" ? "send.err" : "recv.err");
            err = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            o.stderr_fd = err;
        }
        Child child = spawn(pcord_bin(), args, o);
        if (err >= 0) ::close(err);
        return child;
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
TEST(EndToEnd, DamagedHeaderOrFrameOfAProtocolLikeFileAt2400CostsNoFile) {
    for (const Damage& d :
         {Damage{"header at 2400", "2400", {"header:1"}}, Damage{"first data frame at 2400", "2400", {"frame:1"}}})
        damaged_batch(d, {{"last.blk", 2049, true}, {"one.blk", 2048, true}, {"small.blk", 300, true}});
}

// A damaged EOT at 19200: the receiver's ReadySignal and CompletionAck come
// back to back; the sender must not discard the CompletionAck.
TEST(EndToEnd, DamagedEotAt19200CostsNoFile) {
    damaged_batch({"first file's EOT at 19200", "19200", {"eot:1"}}, ARQ_PROTOCOL_FILES);
}

// A damaged CompletionAck: the file is in, the rest of the batch must follow.
TEST(EndToEnd, DamagedCompletionAckCostsNoFile) {
    for (const Damage& d : {Damage{"first CompletionAck at 19200", "19200", {"completion-ack:1"}},
                            Damage{"first CompletionAck at 2400", "2400", {"completion-ack:1"}}})
        damaged_batch(d, d.speed == std::string("2400") ? CRC_PROTOCOL_FILES : ARQ_PROTOCOL_FILES);
}

// A receiver ended by a signal tells the sender (the AbortSignal), which
// stops at once rather than streaming to nobody until its own limits, or
// until the frame it is sending has gone.
TEST(EndToEnd, ReceiverEndedBySignalStopsTheSender) {
    Link link({"--rate", "19200"});
    write_pattern_file(link.send_dir / "long.bin", 400000, 3);  // over 3 minutes of line
    Child receiver = link.start("19200", "B", "R", {}, link.recv_dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    link.keep_stderr = true;  // the sender's plain progress lines
    Child sender = link.start("19200", "A", "S", {"long.bin"}, link.send_dir);
    const auto received = [&] {
        std::error_code none;
        const auto size = fs::file_size(link.recv_dir / "long.bin", none);
        return none ? 0 : size;
    };
    for (int i = 0; i < 300 && received() < 16384; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(received(), 16384u);
    kill(receiver.pid, SIGTERM);
    EXPECT_EQ(wait_exit(receiver, 10), 1);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(sender, 60), 1);
    // Heard within half a second, also in the middle of a frame (8.5 s at
    // 19200), and nothing queued is left for the close to drain.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1500));
    EXPECT_NE(read_text(link.dir / "send.err").find("Receiver aborted"), std::string::npos);
    EXPECT_FALSE(fs::exists(link.send_dir / "pcord.log"));
}

// Long names that cut to the same 16 characters, and a name two entries
// share, go under distinct header names: every file arrives whole under its
// own name, and both logs say which name each went under. A file of that
// name from before the run is still replaced.
TEST(EndToEnd, NamesThatCutAlikeArriveAsDistinctFiles) {
    Link link({"--rate", "0"});
    fs::create_directories(link.send_dir / "old");
    const std::vector<std::string> paths = {"backup-2024-01-31.tar.gz", "backup-2024-02-29.tar.gz",
                                            "old/backup-2024-01-31.tar.gz"};
    const std::vector<std::string> sent_as = {"backup-2024-0.gz", "backup-2024~1.gz", "backup-2024~2.gz"};
    for (size_t i = 0; i < paths.size(); ++i)
        write_pattern_file(link.send_dir / paths[i], 3000 + i * 700, unsigned(i + 31));
    std::ofstream(link.recv_dir / "backup-2024-0.gz") << "from before the run";
    const Outcome out = run_batch(link, "2400", paths, 120);
    EXPECT_EQ(out.sender, 0);
    EXPECT_EQ(out.receiver, 0);
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_TRUE(read_text(link.send_dir / paths[i]) == read_text(link.recv_dir / sent_as[i])) << sent_as[i];
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(link.recv_dir)) ++entries;
    EXPECT_EQ(entries, paths.size() + 1);  // and pcord.log

    const auto sender_lines = read_lines(link.send_dir / "pcord.log");
    const auto receiver_lines = read_lines(link.recv_dir / "pcord.log");
    ASSERT_EQ(sender_lines.size(), paths.size());
    ASSERT_EQ(receiver_lines.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string length = std::to_string(3000 + i * 700) + " bytes ";
        EXPECT_EQ(sender_lines[i].rfind(sent_as[i] + "  2400  pbs ", 0), 0u) << sender_lines[i];
        EXPECT_NE(sender_lines[i].find(length), std::string::npos) << sender_lines[i];
        const std::string note = "% (renamed from " + paths[i] + ")";
        EXPECT_EQ(sender_lines[i].substr(sender_lines[i].size() - note.size()), note) << sender_lines[i];
        EXPECT_EQ(receiver_lines[i].rfind(sent_as[i] + "  2400  pbs ", 0), 0u) << receiver_lines[i];
        EXPECT_NE(receiver_lines[i].find(length), std::string::npos) << receiver_lines[i];
        EXPECT_EQ(receiver_lines[i].back(), '%') << receiver_lines[i];
    }
}

// Logs planted to be written through: a FIFO (which would hold the open) on
// the receiving end, a link to a file elsewhere on the sending end. Both ends
// finish at once with exit 0, neither is written through, and each says so
// once per file on standard error.
TEST(EndToEnd, APlantedLogIsNotWrittenThroughAndTheTransferStillCounts) {
    Link link({"--rate", "0"});
    link.keep_stderr = true;
    const fs::path elsewhere = link.dir / "elsewhere.txt";
    std::ofstream(elsewhere) << "keep\n";
    fs::create_symlink(elsewhere, link.send_dir / "pcord.log");
    ASSERT_EQ(mkfifo((link.recv_dir / "pcord.log").c_str(), 0644), 0);
    write_pattern_file(link.send_dir / "a.bin", 5000, 41);
    write_pattern_file(link.send_dir / "b.bin", 100, 42);
    const auto started = std::chrono::steady_clock::now();
    const Outcome out = run_batch(link, "2400", {"a.bin", "b.bin"}, 60);
    EXPECT_EQ(out.sender, 0);
    EXPECT_EQ(out.receiver, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    expect_identical(link, "a.bin");
    expect_identical(link, "b.bin");
    EXPECT_EQ(read_text(elsewhere), "keep\n");
    EXPECT_TRUE(fs::is_symlink(link.send_dir / "pcord.log"));
    EXPECT_TRUE(fs::is_fifo(link.recv_dir / "pcord.log"));
    for (const char* err : {"send.err", "recv.err"}) {
        size_t warnings = 0;
        for (const auto& line : read_lines(link.dir / err))
            if (line == "pcord: pcord.log is not a plain file; log line not written") ++warnings;
        EXPECT_EQ(warnings, 2u) << err << ":\n" << read_text(link.dir / err);
    }
}

}  // namespace
