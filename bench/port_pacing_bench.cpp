// Output pacing on a pty: CPU per wall second of a sender keeping the
// transmit ring full, and the rate the line is fed at.
//   port_pacing_bench [BITS_PER_SECOND] [SECONDS]  (default 19200 5)
// Build: c++ -std=c++20 -O2 -Isrc bench/port_pacing_bench.cpp src/serial/*.cpp
//        src/system/io.cpp src/system/signals.cpp -lutil
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "serial/port.h"

namespace {
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
    const int32_t rate = argc > 1 ? int32_t(std::atol(argv[1])) : 19200;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    int master = -1, slave = -1;
    char name[256];
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) return 2;
    const pid_t reader = fork();
    if (reader == 0) {
        // The other end: takes everything at once.
        std::vector<char> buffer(65536);
        while (read(master, buffer.data(), buffer.size()) > 0) {
        }
        _exit(0);
    }
    AsyncPort port;
    port_set_buffers(&port, 2048, 17000);
    if (port_open(&port, name, rate, 0) != 0) return 2;
    std::vector<uint8_t> frame(16384, 0x5A);
    long long queued = 0;
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= seconds) break;
        const int room = port_tx_free(&port);
        if (room > 0) {
            const int n = room < int(frame.size()) ? room : int(frame.size());
            if (port_put_block(&port, frame.data(), n) != -1) queued += n;
            continue;
        }
        port_wait(&port, 100, PORT_WAIT_TX);
    }
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long sent = queued - port_tx_count(&port);
    std::printf("%ld bit/s: %.0f bytes/s to the line, CPU %.3f%% of wall time\n", long(rate), double(sent) / wall,
                100.0 * cpu / wall);
    port_flush_tx(&port);
    port_close(&port);
    close(master);
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    return 0;
}
