// Output pacing and flushes on real lines: a pty (queue not visible, rate
// found from back-pressure), the null-modem paced at 19200 bit/s, and a TCP
// socket (queue visible with SIOCOUTQ).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "serial/port_fixture.h"
#include "support/common/loopback.h"

namespace {

// What waits on fd now, without waiting.
std::vector<uint8_t> read_now(int fd) {
    std::vector<uint8_t> got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return got;
        uint8_t buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return got;
        got.insert(got.end(), buffer, buffer + n);
    }
}

std::vector<uint8_t> stream_of(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + i / 251);
    return bytes;
}

// Keeps the transmit ring full from `stream` for `seconds`, calling `look`
// after every wait; returns how many bytes were queued.
template <typename Look>
size_t keep_full(AsyncPort& port, const std::vector<uint8_t>& stream, double seconds, Look look) {
    size_t queued = 0;
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < seconds && queued < stream.size()) {
        const int room = std::min<int>(port_tx_free(&port), int(stream.size() - queued));
        if (room > 0 && port_put_block(&port, stream.data() + queued, room) != -1) queued += size_t(room);
        port_wait(&port, 2, PORT_WAIT_TX);
        look(queued);
    }
    return queued;
}

// The port on one end of the virtual null-modem relaying at `rate`, its
// far end open raw and without blocking; ended (what is queued thrown
// away) with the test.
struct NullmodemLine {
    Child relay;
    AsyncPort port;
    int far = -1;
    bool opened = false;

    NullmodemLine(const char* rate, int max_seconds, int32_t bits_per_second) {
        const std::filesystem::path dir = make_temp_dir();
        const std::string a = (dir / "A").string(), b = (dir / "B").string();
        relay = spawn(nullmodem_bin(),
                      {"--rate", rate, "--link-a", a, "--link-b", b, "--max-seconds", std::to_string(max_seconds)},
                      {.cwd = "", .capture_stdout = false});
        for (int i = 0; i < 500 && !(std::filesystem::exists(a) && std::filesystem::exists(b)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        far = ::open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (far < 0) return;
        termios raw{};
        tcgetattr(far, &raw);
        cfmakeraw(&raw);
        tcsetattr(far, TCSANOW, &raw);
        opened =
            port_set_buffers(&port, 2048, 4096) == 1 && port_open(&port, a.c_str(), bits_per_second, PORT_LOCAL) == 0;
    }
    ~NullmodemLine() {
        port_flush_tx(&port);
        port_close(&port);
        if (far >= 0) ::close(far);
        if (relay.pid > 0) {
            kill(relay.pid, SIGTERM);
            wait_exit(relay, 5);
        }
    }
    bool ready() const { return opened; }
};

class PortOutput : public PtyPort {};

TEST_F(PortOutput, APtyAboveTheRatesOfRealLinesIsNotHeldToItsPortRate) {
    // 230400 bit/s would take 91 s for these 2 MB; a pty that is read as
    // fast as it is written takes them as fast as that.
    open_port(230400, 17000);
    const std::vector<uint8_t> stream = pattern(2 << 20);
    std::atomic<bool> done{false};
    std::vector<uint8_t> got;
    std::thread reader([&] {
        while (!done && got.size() < stream.size()) {
            const auto part = read_for(pty.master, 5);
            got.insert(got.end(), part.begin(), part.end());
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const size_t queued = keep_full(port, stream, 20, [](size_t) {});
    while (port_tx_count(&port) > 0 && seconds_since(start) < 20) port_wait(&port, 1, 0);
    const double elapsed = seconds_since(start);
    done = true;
    reader.join();
    EXPECT_EQ(queued, stream.size());
    EXPECT_LT(elapsed, 10.0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
    RecordProperty("megabytes_per_second", int(stream.size() / elapsed / 1e6));
}

TEST_F(PortOutput, FlushOfAStreamTakesTheKernelsQueueToo) {
    // Nobody reads: the pty takes about 20 KB, then the ring backs up.
    open_port(4000000, 4096);
    const std::vector<uint8_t> stream = pattern(64 * 1024);
    size_t queued = 0;
    // Until the kernel takes no more: the ring stays full across a wait (the
    // pty keeps moving bytes to its master side for a while, and a flush
    // whose first pump still empties the ring cuts nothing).
    for (int round = 0; round < 100; ++round) {
        const int room = std::min<int>(port_tx_free(&port), int(stream.size() - queued));
        if (room > 0) {
            ASSERT_NE(port_put_block(&port, stream.data() + queued, room), -1);
            queued += size_t(room);
        }
        port_wait(&port, 2, 0);
        if (port_tx_count(&port) == 4096) break;
    }
    ASSERT_EQ(port_tx_count(&port), 4096);
    ASSERT_GT(queued, size_t(8192));
    port_flush_tx(&port);
    EXPECT_EQ(port_tx_count(&port), 0);
    // Only what the master side had already taken in survives (about 4 KB,
    // more when the kernel moved more across before the flush): less than
    // the kernel held, and the start of the stream.
    const size_t kernel_held = queued - 4096;
    const auto got = read_for(pty.master, 30);
    EXPECT_LT(got.size(), kernel_held);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
    RecordProperty("survived", int(got.size()));
}

TEST_F(PortOutput, FlushAfterEverythingWentToTheKernelLeavesOnlyWhatThePtyHadTakenIn) {
    // Nobody reads, and the ring is empty: all of it sits in the kernel.
    // The flush takes back all but what the master side had already taken
    // in (about 4 KB).
    open_port(4000000, 17000);
    const std::vector<uint8_t> stream = pattern(10000);
    ASSERT_NE(port_put_block(&port, stream.data(), int(stream.size())), -1);
    for (int round = 0; round < 50 && port_tx_count(&port) > 0; ++round) port_wait(&port, 2, 0);
    ASSERT_EQ(port_tx_count(&port), 0);
    port_wait(&port, 5, 0);  // the pty moves what it will to its master side
    port_flush_tx(&port);
    const auto got = read_for(pty.master, 30);
    RecordProperty("survived", int(got.size()));
    EXPECT_LE(got.size(), size_t(4096));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
}

TEST_F(PortOutput, FlushBeforeThePortWroteLeavesAnotherProgramsBytes) {
    // Another program's output still waits in the pty when the port opens;
    // the flush at the start of a session is not the port's to make of it.
    pty = pty_open();
    const std::vector<uint8_t> theirs = pattern(10000);
    fcntl(pty.slave, F_SETFL, fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
    const ssize_t taken = write(pty.slave, theirs.data(), theirs.size());
    ASSERT_GT(taken, 4096);
    ASSERT_EQ(port_set_buffers(&port, 2048, 4096), 1);
    ASSERT_EQ(port_open(&port, pty.slave_path.c_str(), 2400, 0), 0);
    port_flush_tx(&port);
    EXPECT_EQ(read_for(pty.master, 50, size_t(taken)), std::vector<uint8_t>(theirs.begin(), theirs.begin() + taken));
}

// At the rates of real lines a pty is fed at its port rate from the first
// byte, one second of line time ahead, though its far end reads at once:
// what that end has read after t seconds is within (1 + t) s of line time
// (and a little for a refill that comes early), and at least the first
// second's worth.
struct FirstSecondCase {
    int32_t bits_per_second;
    double cps;
    int tx_size;
};

class PortPtyFirstSecond : public PtyPort, public testing::WithParamInterface<FirstSecondCase> {};

TEST_P(PortPtyFirstSecond, OutputIsBoundedToAboutOneSecondOfLineTimeAhead) {
    const FirstSecondCase c = GetParam();
    open_port(c.bits_per_second, c.tx_size);
    const std::vector<uint8_t> stream = pattern(size_t(c.tx_size));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(port_put_block(&port, stream.data(), int(stream.size())), -1);
    std::vector<uint8_t> got;
    double elapsed = 0;
    while ((elapsed = seconds_since(start)) < 1.0) {
        port_wait(&port, 5, 0);
        const auto part = read_now(pty.master);
        got.insert(got.end(), part.begin(), part.end());
    }
    const auto part = read_now(pty.master);
    got.insert(got.end(), part.begin(), part.end());
    elapsed = seconds_since(start);
    RecordProperty("read_in_first_second", int(got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
    EXPECT_GE(double(got.size()), c.cps * 0.9);
    EXPECT_LE(double(got.size()), c.cps * (1.0 + elapsed) + 64);
}

INSTANTIATE_TEST_SUITE_P(Rates, PortPtyFirstSecond,
                         testing::Values(FirstSecondCase{2400, 240, 4096}, FirstSecondCase{19200, 1920, 17000}),
                         [](const testing::TestParamInfo<FirstSecondCase>& info) {
                             return std::to_string(int(info.param.cps * 10));
                         });

TEST_F(PortOutput, TransmitWaitSleepsUntilTheRingHasRoom) {
    open_port(19200);
    ASSERT_EQ(tcflow(pty.slave, TCOOFF), 0);  // the line stops taking output
    const std::vector<uint8_t> block = pattern(4096);
    ASSERT_EQ(port_put_block(&port, block.data(), 4096), 0);
    EXPECT_EQ(port_wait(&port, 10, PORT_WAIT_TX), 0u);  // full, and stays full
    std::thread restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tcflow(pty.slave, TCOON);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_wait(&port, 100, PORT_WAIT_TX), PORT_WAIT_TX);
    EXPECT_LT(seconds_since(start), 0.3);
    EXPECT_GT(port_tx_free(&port), 0);
    restart.join();
}

TEST_F(PortOutput, CloseDeliversTheQueuedBytes) {
    open_port(115200);
    const std::vector<uint8_t> block = pattern(4000);
    ASSERT_NE(port_put_block(&port, block.data(), 4000), -1);
    port_close(&port);
    EXPECT_EQ(read_for(pty.master, 100, 4000), block);
    port_close(&port);  // a second close does nothing
}

// The null-modem at 19200 bit/s. With the port set to 4000000 the pty
// refuses output once the cable is behind, the port measures the drain
// rate from that back-pressure and paces by it from then on; the line never
// runs dry for it, and the lead comes down from what the pty alone would
// hold. The rate is a measurement, taken a little high: the lead stays
// below what the pty takes before refusing (12 to 20 KB, port.h). With the
// port at the line's own rate the line is fed at that rate from the first
// byte, and the lead stays within about 1 s of line time throughout (2 s
// allowed for a loaded machine).
struct PacedPtyCase {
    int32_t bits_per_second;
    double seconds;     // of streaming
    double late_from;   // the lead is checked from then on
    double lead_bound;  // bytes
};

class PortPacedPty : public testing::TestWithParam<PacedPtyCase> {};

TEST_P(PortPacedPty, RateFromBackPressureKeepsTheLineBusyAndBoundsTheLead) {
    const PacedPtyCase c = GetParam();
    NullmodemLine line("19200", 90, c.bits_per_second);
    ASSERT_TRUE(line.ready());
    AsyncPort& port = line.port;
    const int far = line.far;

    const std::vector<uint8_t> stream = stream_of(128 * 1024);
    size_t arrived = 0;
    double worst_late_lead = 0;
    size_t arrived_at_2s = 0;
    bool same = true;
    const auto start = std::chrono::steady_clock::now();
    keep_full(port, stream, c.seconds, [&](size_t queued) {
        const auto part = read_now(far);
        same = same && std::equal(part.begin(), part.end(), stream.begin() + long(arrived));
        arrived += part.size();
        const double t = seconds_since(start);
        if (t < 2.0) arrived_at_2s = arrived;
        // The lead: handed to the kernel, not yet out of the cable.
        if (t > c.late_from) {
            const size_t handed = queued - size_t(port_tx_count(&port));
            worst_late_lead = std::max(worst_late_lead, double(handed) - double(arrived));
        }
    });
    const double elapsed = seconds_since(start);
    EXPECT_TRUE(same);
    RecordProperty("worst_late_lead", int(worst_late_lead));
    EXPECT_LE(worst_late_lead, c.lead_bound);
    // The line kept running: the model holds back, it does not starve it.
    const double rate_after_2s = double(arrived - arrived_at_2s) / (elapsed - 2.0);
    RecordProperty("bytes_per_second", int(rate_after_2s));
    EXPECT_GE(rate_after_2s, 1920 * 0.85);
}

INSTANTIATE_TEST_SUITE_P(Rates, PortPacedPty,
                         testing::Values(PacedPtyCase{4000000, 16.0, 14.0, 20 * 1024},
                                         // 1 s of line time is 1920 bytes.
                                         PacedPtyCase{19200, 40.0, 0.0, 2 * 1920}),
                         [](const testing::TestParamInfo<PacedPtyCase>& info) {
                             return info.index == 0 ? std::string("MeasuredRate") : std::string("PortRate");
                         });

// The null-modem at 2400 bit/s, read by a far end: after a flush, what
// still arrives is what the line had not yet carried of the lead, within
// about 1 s of line time (240 bytes), where a pty that took what it would
// held tens of seconds of it (its master side alone keeps up to 4 KB out of
// a flush's reach).
TEST(PortPacedPtyFlush, WhatArrivesAfterAFlushIsWithinAboutOneSecondOfLineTime) {
    NullmodemLine line("2400", 60, 2400);
    ASSERT_TRUE(line.ready());
    AsyncPort& port = line.port;
    const int far = line.far;

    const std::vector<uint8_t> stream = stream_of(16 * 1024);
    std::vector<uint8_t> got;
    keep_full(port, stream, 3.0, [&](size_t) {
        const auto part = read_now(far);
        got.insert(got.end(), part.begin(), part.end());
    });
    ASSERT_GT(port_tx_count(&port), 0);  // the flush cuts a stream
    const size_t before_flush = got.size();
    port_flush_tx(&port);
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < 3.0) {
        port_wait(&port, 5, 0);
        const auto part = read_now(far);
        got.insert(got.end(), part.begin(), part.end());
    }
    const size_t stale = got.size() - before_flush;
    RecordProperty("stale_bytes", int(stale));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
    EXPECT_GT(before_flush, size_t(240));  // the line was busy
    EXPECT_LE(stale, size_t(240 + 64));
}

// A TCP line to a peer on loopback whose receive buffer is small, and the
// port's own socket (the one its queue is asked of).
struct TcpLine {
    AsyncPort port;
    int listener = -1;
    int peer = -1;
    int mine = -1;

    explicit TcpLine(int32_t bits_per_second, int tx_ring = 17000, int lead_limit = 0) {
        int listening = 0;
        listener = listen_loopback(&listening, 4096);
        if (listener < 0) return;
        const std::string device = "tcp:127.0.0.1:" + std::to_string(listening);
        port_set_buffers(&port, 2048, tx_ring);
        port_set_lead_limit(&port, lead_limit);
        if (port_open(&port, device.c_str(), bits_per_second, 0) != 0) return;
        peer = accept(listener, nullptr, nullptr);
        sockaddr_in peer_side{};
        socklen_t length = sizeof peer_side;
        getpeername(peer, reinterpret_cast<sockaddr*>(&peer_side), &length);
        for (int fd = 3; fd < 1024 && mine < 0; ++fd) {
            sockaddr_in local{};
            socklen_t l = sizeof local;
            if (fd != peer && fd != listener && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) == 0 &&
                local.sin_port == peer_side.sin_port)
                mine = fd;
        }
    }
    ~TcpLine() {
        port_flush_tx(&port);
        port_close(&port);
        if (peer >= 0) ::close(peer);
        if (listener >= 0) ::close(listener);
    }
    int held() const {
        int n = 0;
        ioctl(mine, SIOCOUTQ, &n);
        return n;
    }
    // What it has not sent yet, which the port paces.
    int unsent() const {
        int n = 0;
        ioctl(mine, SIOCOUTQNSD, &n);
        return n;
    }
};

// A TCP line whose peer does not read: once the peer's buffers are full,
// SIOCOUTQ shows what waits, and the port keeps it within about 50 ms of
// line time (115200 bit/s: 576 bytes; the peer's own buffer filling at the
// start counts as drain, so the measured rate may lift it a little), with
// the rest in its ring. Unpaced, the kernel would take megabytes.
TEST(PortSocket, KernelQueueStaysWithinFiftyMillisecondsOfLineTime) {
    TcpLine line(115200);
    ASSERT_GE(line.mine, 0);
    const std::vector<uint8_t> stream = stream_of(1 << 20);
    int worst = 0;
    keep_full(line.port, stream, 1.5, [&](size_t) { worst = std::max(worst, line.held()); });
    RecordProperty("worst_outq", worst);
    EXPECT_GT(port_tx_count(&line.port), 0);  // the backlog waits in the ring
    EXPECT_LE(worst, 4096);
    EXPECT_GT(worst, 0);
}

// A peer that reads in bursts, 4 KB every 400 ms (10 KB/s, under the 23 KB/s
// of 230400 bit/s): the stretches in which nothing drains count, so the
// rate measured is the average and the queue stays within about 50 ms of
// the port rate (1152 bytes; 2304 here, after one doubling of the rate by
// a queue found empty). Timed by its bursts alone the line looked several
// times as fast: 4.8 to 5.4 KB. The queue is what the connection has not
// sent: what it sent is the peer's, acknowledged or not (SIOCOUTQ counts
// both, here up to twice as much while the peer delays its acknowledgement).
TEST(PortSocket, AQueueDrainedInBurstsIsTimedByItsAverage) {
    TcpLine line(230400);
    ASSERT_GE(line.mine, 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<uint8_t> burst(4096);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (recv(line.peer, burst.data(), burst.size(), MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        }
    });
    const std::vector<uint8_t> stream = stream_of(1 << 20);
    int worst = 0;
    keep_full(line.port, stream, 3.0, [&](size_t) { worst = std::max(worst, line.unsent()); });
    done = true;
    reader.join();
    RecordProperty("worst_unsent", worst);
    EXPECT_GT(worst, 0);
    EXPECT_LE(worst, 3 * 1152);
}

// The transmit ring grows beyond its own size (17000 bytes here) to what
// the kernel's queue may hold, so that a send carries many blocks, only
// where the line is fast: towards a peer that takes everything at once
// it does, towards one that takes nothing at 115200 bit/s it stays, so
// that what a resend request cannot take back stays small.
TEST(PortSocket, OnlyAFastLinesTransmitRingGrowsBeyondItsOwnSize) {
    struct Case {
        int32_t bits_per_second;
        bool peer_reads;
        bool grows;
    };
    for (const Case& c : {Case{4000000, true, true}, Case{115200, false, false}}) {
        TcpLine line(c.bits_per_second);
        ASSERT_GE(line.mine, 0);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::vector<uint8_t> chunk(1 << 16);
            while (!done && c.peer_reads)
                if (recv(line.peer, chunk.data(), chunk.size(), 0) <= 0) break;
        });
        const std::vector<uint8_t> stream = stream_of(32 << 20);
        int largest = 0;
        keep_full(line.port, stream, 1.0,
                  [&](size_t) { largest = std::max(largest, port_tx_count(&line.port) + port_tx_free(&line.port)); });
        done = true;
        shutdown(line.peer, SHUT_RDWR);
        reader.join();
        EXPECT_EQ(largest > 17000, c.grows) << c.bits_per_second << ": " << largest;
    }
}

// A lead limit bounds what waits between the two ends on a fast socket,
// whatever the line's rate: here the one for 128 frames of 512 bytes, to
// a peer that reads 4 MiB fast and then stops (by count, not by time: a
// fast machine sends the whole stream in a third of a second). The ring and
// the kernel's unsent queue stay within a quarter each (without the limit
// the ring alone took 256 KiB, some 500 frames, and a ResendRequest named
// a block 256 frames later than the receiver wanted), and the port's own
// receive buffer, what the far end can have on its way, is capped too.
TEST(PortSocket, ALeadLimitBoundsTheRingTheQueueAndTheReceiveBuffer) {
    constexpr int limit = 128 * (512 + 5);
    TcpLine line(4000000, 4096, limit);
    ASSERT_GE(line.mine, 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<uint8_t> chunk(1 << 16);
        size_t taken = 0;
        while (!done && taken < (4u << 20)) {
            pollfd readable{line.peer, POLLIN, 0};
            if (poll(&readable, 1, 100) <= 0) continue;
            const ssize_t n = recv(line.peer, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            taken += size_t(n);
        }
    });
    const std::vector<uint8_t> stream = stream_of(64 << 20);
    int ring = 0, unsent = 0;
    keep_full(line.port, stream, 1.5, [&](size_t) {
        ring = std::max(ring, port_tx_count(&line.port));
        unsent = std::max(unsent, line.unsent());
    });
    done = true;
    reader.join();
    int receive_buffer = 0;
    socklen_t length = sizeof receive_buffer;
    getsockopt(line.mine, SOL_SOCKET, SO_RCVBUF, &receive_buffer, &length);
    EXPECT_GT(ring, 0);
    EXPECT_LE(ring, limit / 4);
    EXPECT_LE(unsent, limit / 4);
    EXPECT_LE(receive_buffer, 2 * (limit / 4));  // the kernel counts twice what it is given
}

// What waits unread in the receive ring is on its way as well: with the
// same lead limit, a port that nobody reads from takes at most a quarter
// of it off the line, however much the peer has sent (without the bound
// the ring of a socket took 256 KiB, some 500 frames).
TEST(PortSocket, ALeadLimitBoundsTheReceiveRing) {
    constexpr int limit = 128 * (512 + 5);
    TcpLine line(4000000, 4096, limit);
    ASSERT_GE(line.mine, 0);
    const std::vector<uint8_t> stream = stream_of(1 << 20);
    size_t sent = 0;
    int most = 0;
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < 0.5) {
        const ssize_t n = send(line.peer, stream.data() + sent, stream.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += size_t(n);
        port_wait(&line.port, 1, 0);  // the wait takes what came into the ring
        most = std::max(most, port_rx_count(&line.port));
    }
    EXPECT_GT(most, 0);
    EXPECT_LE(most, limit / 4);
}

// What the line has not carried yet is the pacing's own figure. On a pty at
// 2400 bit/s whose far side reads everything at once, the count falls at
// the port rate, not at the pace the kernel takes bytes; and the kernel is
// never more than the lead ahead of it.
TEST_F(PortOutput, UnsentOnAPtyFallsAtThePortRate) {
    open_port(2400, 4096);
    const std::vector<uint8_t> bytes = pattern(1200);
    ASSERT_NE(port_put_block(&port, bytes.data(), int(bytes.size())), -1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NEAR(port_unsent(&port), 1200, 2);
    size_t taken = 0;
    while (seconds_since(start) < 2.0) {
        port_wait(&port, 5, 0);
        taken += read_now(pty.master).size();
        const int unsent = port_unsent(&port);
        EXPECT_LE(int(taken), 1200 - unsent + 240 + 16) << "unsent " << unsent;
    }
    const double elapsed = seconds_since(start);
    const int unsent = port_unsent(&port);
    RecordProperty("unsent", unsent);
    EXPECT_NEAR(unsent, 1200 - 240 * elapsed, 30);
}

// A TCP line at 115200 bit/s has a serial line at its far end: what that
// line cannot have carried yet counts as not carried, though the peer here
// reads everything at once and the socket's queue is empty.
TEST(PortSocket, UnsentBehindASocketIsWhatTheFarLineCannotHaveCarried) {
    TcpLine line(115200);
    ASSERT_GE(line.mine, 0);
    const std::vector<uint8_t> stream = stream_of(17000);
    ASSERT_NE(port_put_block(&line.port, stream.data(), int(stream.size())), -1);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> got(1 << 16);
    size_t taken = 0;
    while (seconds_since(start) < 0.5) {
        port_wait(&line.port, 2, 0);
        const ssize_t n = recv(line.peer, got.data(), got.size(), MSG_DONTWAIT);
        if (n > 0) taken += size_t(n);
    }
    const double elapsed = seconds_since(start);
    const int unsent = port_unsent(&line.port);
    RecordProperty("unsent", unsent);
    EXPECT_GT(taken, size_t(11520 / 2));  // the socket passed them on
    EXPECT_NEAR(unsent, 17000 - 11520 * elapsed, 1152);
}

}  // namespace
