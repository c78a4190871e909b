// The null-modem cable, run as its own process over real ptys.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/common/pty_pair.h"
#include "support/common/sender_peer_frames.h"
#include "support/common/test_data.h"

namespace {

using Clock = std::chrono::steady_clock;

// $NULLMODEM_BIN, or else the nullmodem built beside $PCORD_BIN.
std::string cable_bin() {
    // An empty NULLMODEM_BIN counts as unset, since the first character is tested as well as the
    // pointer.
    if (const char* set = std::getenv("NULLMODEM_BIN"); set && *set) return set;
    const std::string pcord = pcord_bin();
    const size_t slash = pcord.rfind('/');
    // With pcord at "build/pcord" the slash is at 5 and the result is "build/nullmodem". A bare
    // name has no directory to share, so nullmodem_bin() decides.
    return slash == std::string::npos ? nullmodem_bin() : pcord.substr(0, slash) + "/nullmodem";
}

// Measured on the steady clock, so a change of the system time cannot disturb the pacing and
// timeout checks.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A running nullmodem with both slaves open.
struct Cable {
    Child child;
    // The child's stderr goes to this file, not a pipe, so nobody has to drain it while the cable
    // runs. finish_cable reads the summary from it.
    std::string stderr_path;
    std::string path[2];
    // -1 means not open. finish_cable closes what is open and puts -1 back.
    int fd[2] = {-1, -1};  // side A, side B
};

// Spawns the cable, takes the first two lines of its stdout as the slave paths of side A and side
// B, and opens them. With open_sides false both descriptors stay -1, for tests in which the moment
// or the way of opening matters.
Cable start_cable(const std::vector<std::string>& args, bool open_sides = true) {
    Cable cable;
    cable.stderr_path = make_temp_dir() + "/stderr";
    ChildOptions options;
    options.stderr_fd = open(cable.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    cable.child = spawn(cable_bin(), args, options);
    // The child writes through its own copy; the parent's copy would otherwise leak with each
    // cable started.
    close(options.stderr_fd);
    std::string out;
    const auto begin = Clock::now();
    // The two paths may arrive in pieces, so output is gathered until it holds two newlines, for
    // at most 5 seconds.
    while (std::count(out.begin(), out.end(), '\n') < 2 && seconds_since(begin) < 5) {
        pollfd p{cable.child.stdout_fd, POLLIN, 0};
        poll(&p, 1, 100);
        out += drain_stdout(cable.child);
    }
    std::istringstream lines(out);
    std::getline(lines, cable.path[0]);
    std::getline(lines, cable.path[1]);
    // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a Cable.
    EXPECT_FALSE(cable.path[1].empty()) << "no slave paths printed: " << out;
    if (open_sides)
        for (int i = 0; i < 2; ++i) {
            // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK
            // makes a write to a full line fail with EAGAIN instead of blocking, which pump and
            // the writer loops below depend on.
            cable.fd[i] = open(cable.path[i].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            EXPECT_GE(cable.fd[i], 0) << cable.path[i];
        }
    return cable;
}

// Closes both sides, waits for the exit and returns the exit code; *counts
// gets the summary line's numbers by "ab.relayed" and so on.
int finish_cable(Cable& cable, std::map<std::string, long long>* counts = nullptr, double seconds = 10) {
    // Both sides are closed before the wait, because a cable without a time limit or hangup ends
    // when its clients have gone. The loop goes by reference so that the -1 is stored in the
    // cable.
    for (int& fd : cable.fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    const int code = wait_exit(cable.child, seconds);
    if (cable.child.stdout_fd >= 0) close(cable.child.stdout_fd);
    // Read only after the wait for the exit, so that the summary line has been written.
    const std::string err = read_text(cable.stderr_path);
    if (counts) {
        counts->clear();
        // Without a summary the map stays empty: counts[...] then gives 0, while counts.at(...)
        // throws.
        const size_t at = err.find("nullmodem: ab ");
        EXPECT_NE(at, std::string::npos) << err;
        if (at != std::string::npos) {
            // "nullmodem: " is 11 characters long, so parsing starts at the word "ab". From "ab
            // relayed=5 flipped=0 ba relayed=3" come ab.relayed 5, ab.flipped 0 and ba.relayed 3.
            std::istringstream words(err.substr(at + 11));
            std::string word, dir;
            while (words >> word) {
                // A bare direction word is the prefix for the numbers that follow it, until the
                // next one.
                if (word == "ab" || word == "ba") {
                    dir = word;
                    continue;
                }
                const size_t eq = word.find('=');
                // The first other word without '=' ends the summary, so later stderr text is not
                // taken for counts.
                if (eq == std::string::npos) break;
                (*counts)[dir + "." + word.substr(0, eq)] = std::atoll(word.c_str() + eq + 1);
            }
        }
    }
    return code;
}

// Writes to[i] into side i while reading both sides, until everything was
// written and nothing arrived for `idle` seconds (or `limit` seconds passed).
// Returns what side A and side B received.
std::array<std::vector<uint8_t>, 2> pump(Cable& cable, const std::array<std::vector<uint8_t>, 2>& to_send,
                                         double idle = 0.5, double limit = 60) {
    // Both directions are served from one thread: if one side were written to the end before the
    // other was read, full buffers could hold up the line.
    std::array<std::vector<uint8_t>, 2> received;
    size_t sent[2] = {0, 0};
    const auto begin = Clock::now();
    // Starts at now rather than at zero, so the idle time also runs when no byte ever arrives; a
    // call with nothing to send returns after about `idle` seconds.
    auto last = Clock::now();
    while (seconds_since(begin) < limit) {
        const bool all_sent = sent[0] == to_send[0].size() && sent[1] == to_send[1].size();
        if (all_sent && seconds_since(last) > idle) break;
        pollfd p[2];
        // POLLOUT is asked for only while side i has bytes left. A line with room is writable at
        // once, so asking without need would turn the wait into a busy loop.
        for (int i = 0; i < 2; ++i)
            p[i] = {cable.fd[i], short(POLLIN | (sent[i] < to_send[i].size() ? POLLOUT : 0)), 0};
        // The 50 ms timeout brings a quiet loop back to the idle and limit checks above.
        poll(p, 2, 50);
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents & POLLOUT) {
                // A write may take less than offered, so sent advances by n. A refused write (-1)
                // changes nothing and is tried again on a later round.
                const ssize_t n = write(cable.fd[i], to_send[i].data() + sent[i],
                                        std::min<size_t>(4096, to_send[i].size() - sent[i]));
                if (n > 0) sent[i] += size_t(n);
            }
            if (p[i].revents & POLLIN) {
                uint8_t buffer[8192];
                const ssize_t n = read(cable.fd[i], buffer, sizeof buffer);
                if (n > 0) {
                    received[i].insert(received[i].end(), buffer, buffer + n);
                    // Only received bytes renew the idle time. Bytes still inside the cable after
                    // the last write thus get `idle` seconds to come out.
                    last = Clock::now();
                }
            }
        }
    }
    return received;
}

TEST(Nullmodem, BytesCrossUnchangedBothWays) {
    Cable cable = start_cable({"--rate", "0"});
    // All 256 values go first, among them those a terminal may act on, such as 0x03, 0x0D, 0x11
    // and 0x13. Any line processing left on the ptys would change or swallow them.
    std::vector<uint8_t> every(256);
    for (int i = 0; i < 256; ++i) every[size_t(i)] = uint8_t(i);
    std::vector<uint8_t> ab = every, ba = every;
    const auto bulk_ab = pattern(300000, 1), bulk_ba = pattern(200000, 2);
    ab.insert(ab.end(), bulk_ab.begin(), bulk_ab.end());
    ba.insert(ba.end(), bulk_ba.begin(), bulk_ba.end());
    const auto got = pump(cable, {ab, ba});
    // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of hundreds of
    // thousands of bytes.
    EXPECT_TRUE(got[1] == ab) << "B got " << got[1].size() << " of " << ab.size();
    EXPECT_TRUE(got[0] == ba) << "A got " << got[0].size() << " of " << ba.size();
    std::map<std::string, long long> counts;
    EXPECT_EQ(finish_cable(cable, &counts), 0);
    EXPECT_EQ(counts["ab.relayed"], (long long)ab.size());
    EXPECT_EQ(counts["ba.relayed"], (long long)ba.size());
    EXPECT_EQ(counts["ab.flipped"] + counts["ab.dropped"] + counts["ab.inserted"], 0);
}

// Five seconds of line time A->B; the time from the first to the last byte
// received must match the line rate (10 bits a character) within 1 %.
void expect_paced(int rate) {
    Cable cable = start_cable({"--rate", std::to_string(rate)});
    // rate / 2 bytes of 10 bits each take 5 seconds at any rate: 9600 bytes at 1920 a second, or
    // 1200 bytes at 240 a second.
    const auto data = pattern(size_t(rate / 2), 3);
    // The paced line holds the writer back, so writing needs its own thread while this one reads
    // and takes the time.
    std::thread writer([&] { write_all(cable.fd[0], data); });
    std::vector<uint8_t> got;
    Clock::time_point first{};
    // The clock starts when the first byte is here, so one character time less is expected: 9599 *
    // 10 / 19200 = 4.9995 s.
    const double expected = double(data.size() - 1) * 10.0 / rate;
    const auto begin = Clock::now();
    // Gives up after about 12.5 s, so lost bytes fail the comparison below instead of hanging the
    // test.
    while (got.size() < data.size() && seconds_since(begin) < expected * 1.5 + 5) {
        const auto part = read_for(cable.fd[1], 10, 1);
        // Must come before the insert: an empty got is what marks this part as the first.
        if (!part.empty() && got.empty()) first = Clock::now();
        got.insert(got.end(), part.begin(), part.end());
    }
    // Taken before the join, so that waiting for the thread does not count as line time.
    const double took = seconds_since(first);
    writer.join();
    EXPECT_TRUE(got == data);
    // One percent of 5 seconds leaves about 50 ms for scheduling and for bytes that arrive in
    // groups.
    EXPECT_NEAR(took / expected, 1.0, 0.01) << "took " << took << " s, a line needs " << expected << " s";
    EXPECT_EQ(finish_cable(cable), 0);
}

TEST(Nullmodem, PacesAt19200) { expect_paced(19200); }
TEST(Nullmodem, PacesAt2400) { expect_paced(2400); }

TEST(Nullmodem, WriterGetsAbout4KBAheadOfThePacedLine) {
    Cable cable = start_cable({"--rate", "19200"});
    const auto data = pattern(12000, 4);
    // refused counts the writes turned away with EAGAIN; max_ahead is the largest number of bytes
    // written but not yet received.
    size_t sent = 0, refused = 0, max_ahead = 0;
    std::vector<uint8_t> got;
    const auto begin = Clock::now();
    // The writer offers far more than the line carries: 128 bytes every 2 ms.
    while (got.size() < data.size() && seconds_since(begin) < 20) {
        if (sent < data.size()) {
            // Up to 64000 bytes a second are offered against the 1920 the line carries, so the
            // backlog fills early. The 12000 bytes need about 6.25 s, well within the 20 s limit.
            const ssize_t n = write(cable.fd[0], data.data() + sent, std::min<size_t>(128, data.size() - sent));
            if (n > 0)
                sent += size_t(n);
            else
                refused += errno == EAGAIN;
        }
        uint8_t buffer[4096];
        const ssize_t n = read(cable.fd[1], buffer, sizeof buffer);
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
        // Both are unsigned. The difference cannot wrap as long as B receives no more than was
        // written, which holds on a cable started without noise.
        max_ahead = std::max(max_ahead, sent - got.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(got == data);
    EXPECT_GT(refused, 0u) << "the writer was never held back";
    EXPECT_GE(max_ahead, 3000u);
    // The 512 bytes on top of 4 KB leave room for four of the 128-byte writes.
    EXPECT_LE(max_ahead, 4096u + 512u);
    EXPECT_EQ(finish_cable(cable), 0);
}

// Runs a faulty cable over a fixed input and returns its counts and what
// side B received.
struct FaultRun {
    std::map<std::string, long long> counts;
    std::vector<uint8_t> received;
};

FaultRun run_faults(const std::vector<std::string>& args, const std::vector<uint8_t>& data) {
    FaultRun run;
    Cable cable = start_cable(args);
    // Only A sends, and element 1 is what side B received. The receiver's bytes are kept whole so
    // that two runs can be compared byte for byte.
    run.received = pump(cable, {data, {}}, 0.5, 30)[1];
    EXPECT_EQ(finish_cable(cable, &run.counts), 0);
    return run;
}

// True if part can be had from whole by leaving bytes out, order kept. Taking the earliest match
// is enough: {1,3} is found in {1,2,3}, while {3,1} stops after the 3. An empty part is a
// subsequence of anything.
bool is_subsequence(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
    size_t at = 0;
    for (uint8_t b : whole)
        if (at < part.size() && part[at] == b) ++at;
    return at == part.size();
}

TEST(Nullmodem, BitErrorsAreReproducibleAndMatchTheReceiver) {
    const auto data = pattern(20000, 5);
    const std::vector<std::string> args = {"--rate", "0", "--seed", "7", "--ber", "ab:0.001"};
    const FaultRun one = run_faults(args, data), two = run_faults(args, data);
    // Fatal on purpose: the loop below indexes received by data's length.
    ASSERT_EQ(one.received.size(), data.size());
    size_t differing = 0;
    // Counts differing bytes, not bits. 20000 bytes are 160000 bits, at a rate of 0.001 about 160
    // flips, and two flips in one byte differ once.
    for (size_t i = 0; i < data.size(); ++i) differing += one.received[i] != data[i];
    EXPECT_GT(differing, 50u);  // about 160 expected
    EXPECT_LT(differing, 400u);
    EXPECT_EQ((long long)differing, one.counts.at("ab.flipped"));
    // The whole maps are compared, so the counts of the quiet direction must repeat as well.
    EXPECT_EQ(one.counts, two.counts);
    EXPECT_TRUE(one.received == two.received);
    EXPECT_EQ(one.counts.at("ba.flipped"), 0);
    // Another seed, other errors.
    const FaultRun other = run_faults({"--rate", "0", "--seed", "8", "--ber", "ab:0.001"}, data);
    EXPECT_FALSE(other.received == one.received);
}

// The capture says when bytes were flipped and how many (the soak times
// the receiver's answer from it): as many as the counts, in their
// direction only.
TEST(Nullmodem, CaptureRecordsTheFlippedBytes) {
    // Same data, seed and error rate as in the test above, now with a capture to check against the
    // counts.
    const auto data = pattern(20000, 5);
    const std::string capture = make_temp_dir() + "/line.cap";
    Cable cable = start_cable({"--rate", "0", "--seed", "7", "--ber", "ab:0.001", "--capture", capture});
    EXPECT_EQ(pump(cable, {data, {}}, 0.5, 30)[1].size(), data.size());
    std::map<std::string, long long> counts;
    EXPECT_EQ(finish_cable(cable, &counts), 0);
    std::istringstream records(read_text(capture));
    std::string record;
    long long flipped = 0, events = 0;
    while (std::getline(records, record)) {
        std::istringstream fields(record);
        std::string time, dir, word;
        fields >> time >> dir >> word;
        // The search is for "flip:" anywhere in the word, so that an event of the other direction
        // gets through to the next check and fails there instead of being skipped.
        if (dir != "ev" || word.find("flip:") == std::string::npos) continue;
        EXPECT_EQ(word.rfind("ab-flip:", 0), 0u) << record;
        // "ab-flip:" is 8 characters long, so "ab-flip:3" adds 3. One event may stand for several
        // bytes, which is why the sum and not the number of events must match.
        flipped += std::atoll(word.c_str() + 8);
        ++events;
    }
    EXPECT_GT(events, 0);
    EXPECT_EQ(flipped, counts.at("ab.flipped"));
}

TEST(Nullmodem, DropsAreReproducibleAndMatchTheReceiver) {
    const auto data = pattern(20000, 6);
    const std::vector<std::string> args = {"--rate", "0", "--seed", "3", "--drop", "0.01"};
    const FaultRun one = run_faults(args, data), two = run_faults(args, data);
    // One percent of 20000 is about 200 drops, so more than 100 is a wide margin for a fixed seed.
    EXPECT_GT(one.counts.at("ab.dropped"), 100);
    // relayed counts a dropped byte too: it stays at 20000, and what B received is that less the
    // drops.
    EXPECT_EQ(one.counts.at("ab.relayed"), (long long)data.size());
    EXPECT_EQ((long long)one.received.size(), (long long)data.size() - one.counts.at("ab.dropped"));
    // The size alone would not notice swapped or altered bytes; this shows that the rest came
    // through unchanged and in order.
    EXPECT_TRUE(is_subsequence(one.received, data));
    EXPECT_EQ(one.counts, two.counts);
    EXPECT_TRUE(one.received == two.received);
}

TEST(Nullmodem, NoiseBurstsAreReproducibleAndMatchTheReceiver) {
    // Noise only, B->A left quiet: what B receives is exactly the noise.
    const std::vector<std::string> args = {
        "--rate", "19200", "--seed", "11", "--noise-interval", "ab:0.1", "--noise-length", "6", "--max-seconds", "1.5"};
    FaultRun runs[2];
    for (FaultRun& run : runs) {
        Cable cable = start_cable(args);
        // Read before finish_cable, which closes the descriptor. Nothing is written to either
        // side, so each byte received here was inserted by the cable.
        run.received = read_for(cable.fd[1], 300);
        EXPECT_EQ(finish_cable(cable, &run.counts), 0);
    }
    EXPECT_GT(runs[0].counts.at("ab.inserted"), 10);
    EXPECT_EQ((long long)runs[0].received.size(), runs[0].counts.at("ab.inserted"));
    // The "ab:" before the interval confines the noise to one direction.
    EXPECT_EQ(runs[0].counts.at("ba.inserted"), 0);
    EXPECT_EQ(runs[0].counts, runs[1].counts);
    EXPECT_TRUE(runs[0].received == runs[1].received);
}

TEST(Nullmodem, StallHoldsADirectionAndTheWriterBacksUp) {
    Cable cable = start_cable({"--rate", "0", "--stall-after", "ab:1000", "--stall-seconds", "1"});
    const auto data = pattern(12000, 7);
    // Atomic because this thread checks the writer's progress while the writer is still adding to
    // it.
    std::atomic<size_t> written{0};
    std::thread writer([&] {  // a writer like a port topping up its line: small pieces often
        while (written < data.size()) {
            const ssize_t n = write(cable.fd[0], data.data() + written, std::min<size_t>(128, data.size() - written));
            if (n > 0) written += size_t(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto got = read_for(cable.fd[1], 50);
    // Exactly the 1000 bytes let through before the stall; the read has to return while the stall
    // still lasts.
    EXPECT_EQ(got.size(), 1000u);
    // Held up by the stall, the writer gets about 4 KB ahead and no further.
    EXPECT_GE(written, 1000u + 3000u);
    // 1000 bytes delivered, 4096 held and 512 of slack: at most 5608 of the 12000 written.
    EXPECT_LE(written, 1000u + 4096u + 512u);
    // B->A still flows during the stall.
    const std::vector<uint8_t> back = {1, 2, 3};
    write_all(cable.fd[1], back);
    // Checked before the loop below waits out the stall, since afterwards it would say nothing
    // about the two directions being independent.
    EXPECT_TRUE(read_for(cable.fd[0], 50, 3) == back);
    const auto begin = Clock::now();
    while (got.size() < data.size() && seconds_since(begin) < 5) {
        const auto part = read_for(cable.fd[1], 10, 1);
        got.insert(got.end(), part.begin(), part.end());
    }
    // The thread writes to cable.fd[0], so it must have ended before finish_cable closes that
    // descriptor.
    writer.join();
    EXPECT_TRUE(got == data);
    std::map<std::string, long long> counts;
    EXPECT_EQ(finish_cable(cable, &counts), 0);
    EXPECT_EQ(counts["ab.relayed"], 12000);
}

// True once fd reads as hung up: POLLHUP, end of file or EIO.
bool hung_up(int fd, double within) {
    const auto begin = Clock::now();
    while (seconds_since(begin) < within) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
        // Tested before POLLIN: a hangup counts at once, even with bytes still waiting.
        if (p.revents & (POLLHUP | POLLERR)) return true;
        // Waiting bytes are read and thrown away to get at the end behind them, so a caller must
        // first collect whatever it wants to compare.
        if (p.revents & POLLIN) {
            uint8_t buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno == EIO)) return true;
        }
    }
    return false;
}

TEST(Nullmodem, HangsUpAfterBytesCountedBothWays) {
    // The limit covers both directions together: 500 bytes from B leave 1000 of A's 5000.
    Cable cable = start_cable({"--rate", "0", "--hangup-after-bytes", "1500"});
    write_all(cable.fd[1], pattern(500, 8));
    EXPECT_EQ(read_for(cable.fd[0], 100, 500).size(), 500u);
    const auto data = pattern(5000, 9);
    // The hangup leaves this thread with bytes it can never deliver. EAGAIN means a full line and
    // is retried after 5 ms; another error means the line is gone and ends the loop, so that the
    // join below returns.
    std::thread writer([&] {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(cable.fd[0], data.data() + done, data.size() - done);
            if (n > 0)
                done += size_t(n);
            else if (errno != EAGAIN)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<uint8_t> got;
    const auto begin = Clock::now();
    while (seconds_since(begin) < 5) {
        uint8_t buffer[4096];
        pollfd p{cable.fd[1], POLLIN, 0};
        poll(&p, 1, 50);
        // The other way round from hung_up: waiting bytes are read first, even with POLLHUP set,
        // because the bytes delivered before the hangup are counted here.
        if (!(p.revents & POLLIN)) {
            if (p.revents & POLLHUP) break;
            continue;
        }
        const ssize_t n = read(cable.fd[1], buffer, sizeof buffer);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    // 1500 less the 500 that went the other way.
    EXPECT_EQ(got.size(), 1000u);
    EXPECT_TRUE(hung_up(cable.fd[1], 1));
    EXPECT_TRUE(hung_up(cable.fd[0], 1));
    writer.join();
    std::map<std::string, long long> counts;
    EXPECT_EQ(finish_cable(cable, &counts), 0);
    EXPECT_EQ(counts["ab.relayed"] + counts["ba.relayed"], 1500);
}

TEST(Nullmodem, HangsUpAfterSeconds) {
    Cable cable = start_cable({"--hangup-after-seconds", "0.5"});
    const auto begin = Clock::now();
    EXPECT_TRUE(hung_up(cable.fd[0], 3));
    EXPECT_TRUE(hung_up(cable.fd[1], 1));
    // Less than the 0.5 s asked for, because begin is taken after start_cable returns and part of
    // the time has passed by then.
    EXPECT_GE(seconds_since(begin), 0.4);
    EXPECT_EQ(finish_cable(cable), 0);
}

TEST(Nullmodem, LinksArePublishedAndRemoved) {
    const std::string dir = make_temp_dir();
    const std::string link_a = dir + "/lineA", link_b = dir + "/lineB";
    // The old link points nowhere, so replacing it has to work on the link itself and not on its
    // target.
    ASSERT_EQ(symlink("/nonexistent", link_a.c_str()), 0);  // an old link is replaced
    Cable cable = start_cable({"--link-a", link_a, "--link-b", link_b}, false);
    char target[256] = {};
    // readlink adds no terminator. The zeroed buffer and the one byte held back keep target a
    // proper string.
    ASSERT_GT(readlink(link_a.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), cable.path[0]);
    // Opened through the links, the cable works as through the paths.
    cable.fd[0] = open(link_a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    cable.fd[1] = open(link_b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    write_all(cable.fd[0], {'h', 'i'});
    EXPECT_EQ(read_for(cable.fd[1], 100, 2), (std::vector<uint8_t>{'h', 'i'}));
    const auto begin = Clock::now();
    EXPECT_EQ(finish_cable(cable), 0);  // both closed: it ends by itself
    EXPECT_LT(seconds_since(begin), 2);
    struct stat st {};
    // lstat looks at the link itself. stat would also fail on a link left behind whose pty is
    // gone, and so would not show that it was removed.
    EXPECT_NE(lstat(link_a.c_str(), &st), 0);
    EXPECT_NE(lstat(link_b.c_str(), &st), 0);
}

TEST(Nullmodem, WaitsForAClientThenEndsWhenBothHaveClosed) {
    Cable cable = start_cable({}, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pid_t pid = cable.child.pid;
    // With WNOHANG, 0 means still running. Had the cable ended, this call would have reaped it and
    // left wait_exit no status to collect.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "ended before any client came";
    // One side opens and closes; the other never opens: that ends the run.
    const int fd = open(cable.path[1].c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Gives the cable time to notice the open side before its state is checked and the side is
    // closed again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "ended while side B was open";
    close(fd);
    // Both descriptors in cable are still -1, so this closes no side and just waits, for at most 2
    // seconds.
    EXPECT_EQ(finish_cable(cable, nullptr, 2), 0);
}

TEST(Nullmodem, EndsOnMaxSecondsAndOnSigterm) {
    // No side is ever opened, so the time limit is what has to end this run.
    Cable timed = start_cable({"--max-seconds", "0.5"}, false);
    const auto begin = Clock::now();
    EXPECT_EQ(finish_cable(timed, nullptr, 3), 0);
    EXPECT_NEAR(seconds_since(begin), 0.5, 0.3);

    Cable killed = start_cable({});
    kill(killed.child.pid, SIGTERM);
    std::map<std::string, long long> counts;
    EXPECT_EQ(finish_cable(killed, &counts, 3), 0);
    // Looks for the key and not for a value: a cable ended by the signal must still print its
    // summary, though nothing was relayed.
    EXPECT_EQ(counts.count("ab.relayed"), 1u);
}

// Bitwise CRC-16, high bit first, polynomial 0x1021, starting from 0. For the single byte 0x01 the
// register starts at 0x0100, seven shifts make it 0x8000, and the eighth pushes the top bit out
// and gives 0x1021. No bytes give 0.
uint16_t crc16(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= uint16_t(b << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Runs the same binary on a finished capture and returns what it prints. Its stdout goes to a file
// because the text is read only after the exit: a long dump could fill a pipe and block the child
// for good.
std::string run_dump(const std::string& capture) {
    const std::string out_path = make_temp_dir() + "/dump";
    ChildOptions options;
    options.capture_stdout = false;
    options.stdout_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Child child = spawn(cable_bin(), {"--dump", capture}, options);
    close(options.stdout_fd);
    EXPECT_EQ(wait_exit(child, 10), 0);
    return read_text(out_path);
}

// Builds 0x01, the number, its complement, the payload and the CRC with its high byte first, five
// bytes more than the payload. Frame 1 starts 01 01 fe, and a 100-byte payload makes 105 bytes.
std::vector<uint8_t> make_frame(uint8_t number, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(3 + payload.size());
    frame[0] = 0x01;
    frame[1] = number;
    frame[2] = uint8_t(0xFF - number);
    std::copy(payload.begin(), payload.end(), frame.begin() + 3);
    // The check covers the payload alone, without the three bytes in front.
    const uint16_t check = crc16(payload);
    frame.push_back(uint8_t(check >> 8));
    frame.push_back(uint8_t(check));
    return frame;
}

TEST(Nullmodem, CaptureShowsFramesAndControlBytes) {
    const std::string capture = make_temp_dir() + "/line.cap";
    Cable cable = start_cable({"--rate", "0", "--capture", capture});
    // A header announcing 100-byte blocks, one such block, a short block behind
    // its SizeNotice, EOT: the reader finds each frame's length on its own.
    std::vector<uint8_t> header(46, 0);
    header[0] = 107;  // file_length 107
    // Nine characters without a terminator; the zero-filled header supplies it.
    std::memcpy(&header[8], "FILE1.TXT", 9);
    header[44] = 100;  // data_block_size 100
    std::vector<uint8_t> block(100), tail(7, 0x42);
    // A rising pattern makes the hex dump predictable: offset 0x10 holds 16 * 3 = 0x30, then 0x33,
    // 0x36 and so on, the row expected below.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 3);
    std::vector<uint8_t> sent;
    for (const auto& part :
         {make_frame(0, header), make_frame(1, block), std::vector<uint8_t>{0x02, 0x05, 0xAE, 0x00, 0x07},
          make_frame(2, tail), std::vector<uint8_t>{0x04}})
        sent.insert(sent.end(), part.begin(), part.end());
    // Each write is read at the far end before the next one goes out, so the capture has the three
    // exchanges in a fixed order.
    write_all(cable.fd[0], {0xAE});
    EXPECT_EQ(read_for(cable.fd[1], 100, 1).size(), 1u);
    write_all(cable.fd[1], {0x43, 0x00, 0xFF});
    EXPECT_EQ(read_for(cable.fd[0], 100, 3).size(), 3u);
    write_all(cable.fd[0], sent);
    EXPECT_EQ(read_for(cable.fd[1], 100, sent.size()).size(), sent.size());
    // The cable must have ended before the capture is dumped; its last record, the end, is checked
    // below.
    EXPECT_EQ(finish_cable(cable), 0);

    const std::string dump = run_dump(capture);
    char check[16];
    // Worked out here with crc16, so the dump's check value is compared with a second calculation.
    std::snprintf(check, sizeof check, "%04x", crc16(block));
    // Each text is looked for anywhere in the dump, so what else stands on its line is left open.
    for (const std::string& line :
         {std::string("ab  ae                        HAIL"), std::string("ba  43 00 ff                  \"C\" 00 ff"),
          std::string("ab  frame 0 (00 ff), 46 bytes"),
          std::string("header: name \"FILE1.TXT\", length 107, block size 100"),
          "ab  frame 1 (01 fe), 100 bytes, check " + std::string(check) + " ok",
          std::string("0010  30 33 36 39 3c 3f 42 45 48 4b 4e 51 54 57 5a 5d"),
          std::string("ab  02 05 ae 00 07  SizeNotice, length 7"), std::string("ab  frame 2 (02 fd), 7 bytes"),
          std::string("ab  04                        EOT")})
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
    // The raw records are what crossed, and the end is recorded.
    const std::string raw = read_text(capture);
    // rfind with position 0 matches at the very start or not at all, so the header has to be the
    // first line.
    EXPECT_EQ(raw.rfind("nullmodem-capture 1 rate=0\n", 0), 0u);
    EXPECT_NE(raw.find(" ba D 4300ff\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find(" ev end\n"), std::string::npos);
}

// Each bad command line ends with 2 and says what was wrong.
// A sender's stream of two files and the batch end, each unit's end noted,
// and the receiver's replies: what --damage must find. The payloads are
// protocol-like: they must not fool it outside a recovery.
struct UnitStream {
    std::vector<uint8_t> bytes;
    // Offsets into bytes, counted from 0, one for each time the unit occurs. The target "frame:2"
    // therefore belongs to ends["frame"][1].
    std::map<std::string, std::vector<size_t>> ends;  // unit name -> offsets of its last byte
    void add(const std::string& unit, const std::vector<uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        // Taken after the insert, so it is the offset of the byte just added last. `more` must
        // hold at least one byte, or the offset would belong to the unit before.
        ends[unit].push_back(bytes.size() - 1);
    }
};

UnitStream sender_stream() {
    UnitStream s;
    // Two files of 2600 bytes in CRC mode: five blocks of 512, one of 40
    // behind a SizeNotice; the second block is cut short once by a discard.
    for (uint32_t f = 0; f < 2; ++f) {
        // The files are named f0 and f1, and their seeds 40 and 41 give them different contents.
        const PeerFile file{'f' + std::to_string(f), protocol_like(2600, 40 + f)};
        s.add("hail", {HAIL});
        s.add("header", peer_transmission(file, false, 0));
        const int32_t blocks = peer_blocks(file, false);
        for (int32_t block = 1; block <= blocks; ++block) {
            const std::vector<uint8_t> frame = peer_transmission(file, false, block);
            if (block == 2) {
                // These 300 bytes go in without a unit name: a frame that was cut short must not
                // be counted as a "frame". The call follows, then the whole block again.
                s.bytes.insert(s.bytes.end(), frame.begin(), frame.begin() + 300);
                s.add("recovery-call", {RecoveryCall[0], RecoveryCall[1], RecoveryCall[2]});
            }
            // The last transmission begins with the five bytes of its SizeNotice, which are a unit
            // of their own. Each file thus gives six frames, and the last one of the stream is
            // "frame:12".
            if (block == blocks) {
                s.add("size-notice", std::vector<uint8_t>(frame.begin(), frame.begin() + 5));
                s.add("frame", std::vector<uint8_t>(frame.begin() + 5, frame.end()));
            } else {
                s.add("frame", frame);
            }
        }
        s.add("eot", {EOT});
    }
    // A third hail and a 0x04 under another name: the closing byte counts as batch-end, so "eot"
    // occurs twice, once for each file.
    s.add("hail", {HAIL});
    s.add("batch-end", {EOT});
    return s;
}

// The replies to both files in order, with four resend requests, two completion acks and one each
// of the others. In the three-byte replies the last byte is the complement of the second, as 0x02
// with 0xFD.
UnitStream receiver_stream() {
    UnitStream s;
    s.add("resend-request", {RESEND, 0x00, 0xFF});
    s.add("resend-request", {RESEND, 0x02, 0xFD});
    s.add("ready-signal", {SOH});
    s.add("completion-ack", {ACK, 0x04, 0xFB});
    s.add("resend-request", {RESEND, 0x00, 0xFF});
    s.add("completion-ack", {ACK, 0x04, 0xFB});
    s.add("resend-request", {RESEND, 0x00, 0xFF});
    s.add("batch-end-answer", {ACK, 0x00, 0xFF});
    return s;
}

// Every unit, the first and the last of its kind: exactly its last byte has
// its top bit flipped, in its own direction only, and the capture says so.
TEST(Nullmodem, DamageFlipsTheLastByteOfExactlyTheNamedUnit) {
    const UnitStream streams[2] = {sender_stream(), receiver_stream()};
    for (int dir = 0; dir < 2; ++dir) {
        for (const auto& [unit, ends] : streams[dir].ends) {
            // First and last occurrence. A unit that occurs once is run twice with the same
            // target.
            for (size_t nth : {size_t(1), ends.size()}) {
                const std::string target = unit + ":" + std::to_string(nth);
                SCOPED_TRACE(target);
                const std::string capture = make_temp_dir() + "/line.cap";
                Cable cable = start_cable({"--rate", "0", "--damage", target, "--capture", capture});
                std::vector<uint8_t> received;
                using Bytes = std::vector<uint8_t>;
                auto both = [](Bytes ab, Bytes ba) { return std::array<Bytes, 2>{std::move(ab), std::move(ba)}; };
                if (dir == 0) {
                    // Each cut frame comes after a ResendRequest, as on the line.
                    const auto& bytes = streams[0].bytes;
                    size_t from = 0;
                    for (size_t end : streams[0].ends.at("recovery-call")) {
                        // end is the offset of the call's third byte, so end - 2 is its first.
                        // This part stops just before the call, and the next one begins with it.
                        const Bytes sent(bytes.begin() + long(from), bytes.begin() + long(end) - 2);
                        // pump returns only after the line has been quiet, so the cable has seen
                        // the cut frame before the request comes from the other side, and the
                        // request before the call.
                        const auto part = pump(cable, both(sent, {}), 0.3, 30)[1];
                        received.insert(received.end(), part.begin(), part.end());
                        pump(cable, both({}, {RESEND, 0x02, 0xFD}), 0.3, 30);
                        from = end - 2;
                    }
                    const auto rest = pump(cable, both(Bytes(bytes.begin() + long(from), bytes.end()), {}), 0.3, 30)[1];
                    received.insert(received.end(), rest.begin(), rest.end());
                } else {
                    received = pump(cable, both({}, streams[1].bytes), 0.3, 30)[0];
                }
                std::map<std::string, long long> counts;
                EXPECT_EQ(finish_cable(cable, &counts), 0);
                std::vector<uint8_t> expected = streams[dir].bytes;
                // nth counts from 1 and the offsets from 0. XOR with 0x80 flips the top bit alone,
                // so 0x04 becomes 0x84.
                expected[ends[nth - 1]] ^= 0x80;
                EXPECT_TRUE(received == expected);
                // One flip in all: damage to a lookalike inside a payload would show here and in
                // the comparison above.
                EXPECT_EQ(counts.at(dir == 0 ? "ab.flipped" : "ba.flipped"), 1);
                EXPECT_NE(read_text(capture).find((dir == 0 ? "ab-damage:" : "ba-damage:") + target),
                          std::string::npos);
            }
        }
    }
}

TEST(Nullmodem, RejectsABadCommandLineNamingTheFault) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--ber", "xy:0.1"}, "bad value for --ber: xy:0.1"},
        {{"--ber", "1.5"}, "bad value for --ber: 1.5"},
        {{"--drop=ab:-1"}, "bad value for --drop: ab:-1"},
        {{"--rate", "-5"}, "bad value for --rate: -5"},
        {{"--rate", "200000000"}, "bad value for --rate: 200000000"},
        {{"--noise-length", "0"}, "bad value for --noise-length: 0"},
        {{"--hangup-after-seconds", "0"}, "bad value for --hangup-after-seconds: 0"},
        {{"--seed", "12x"}, "bad value for --seed: 12x"},
        {{"--link-a="}, "bad value for --link-a: "},
        {{"--stall-after", "ba:100"}, "--stall-after and --stall-seconds go together"},
        {{"--stall-seconds", "3"}, "--stall-after and --stall-seconds go together"},
        {{"--seed"}, "--seed needs a value"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--damage", "eot:0"}, "bad value for --damage: eot:0"},
        {{"--damage", "frames:1"}, "bad value for --damage: frames:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        ChildOptions options;
        options.stderr_fd = err[1];
        Child bad = spawn(cable_bin(), c.args, options);
        // With the parent's copy of the write end closed, the read below meets the end of the pipe
        // if the child printed nothing, instead of waiting for ever.
        close(err[1]);
        EXPECT_EQ(wait_exit(bad, 5), 2);
        char text[512] = {};
        // One byte less than the zeroed buffer, so the text stays terminated.
        const ssize_t n = read(err[0], text, sizeof text - 1);
        close(err[0]);
        EXPECT_GT(n, 0);
        // Searched for as a part of the output, so the message may have other text around it.
        EXPECT_NE(std::string(text).find(c.message), std::string::npos) << text;
    }
}

TEST(Nullmodem, HelpDescribesEveryOption) {
    Child help = spawn(cable_bin(), {"--help"});
    EXPECT_EQ(wait_exit(help, 5), 0);
    // Drained after the exit: a pipe keeps what was written to it when the writer has gone.
    const std::string text = drain_stdout(help);
    // An option added to the cable belongs in this list too, or its missing help text goes
    // unnoticed.
    for (const char* option : {"--rate", "--link-a", "--link-b", "--seed", "--max-seconds", "--capture", "--ber",
                               "--drop", "--noise-interval", "--noise-length", "--stall-after", "--stall-seconds",
                               "--hangup-after-bytes", "--hangup-after-seconds", "--damage", "--dump"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace
