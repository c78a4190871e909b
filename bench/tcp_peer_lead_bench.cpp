// Output pacing over TCP towards a peer that reads no faster than a slow
// serial line behind it (a serial server): what pcord's own socket queue
// (SIOCOUTQ) holds while the transmit ring is kept full, every 2 s.
//   tcp_peer_lead_bench [PEER_BYTES_PER_SECOND] [BITS_PER_SECOND] [SECONDS]   (default 960 9600 12)
// Build: c++ -std=c++20 -O2 -Isrc bench/tcp_peer_lead_bench.cpp src/serial/*.cpp
//        src/system/io.cpp src/system/signals.cpp -lutil -lpthread
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serial/port.h"

namespace {
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
    const long peer_rate = argc > 1 ? std::atol(argv[1]) : 960;
    const int32_t rate = argc > 2 ? int32_t(std::atol(argv[2])) : 9600;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 12;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(listener, 1) != 0)
        return 2;
    const std::string device = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    AsyncPort port;
    port_set_buffers(&port, 2048, 17000);
    if (port_open(&port, device.c_str(), rate, 0) != 0) return 2;
    const int peer = accept(listener, nullptr, nullptr);
    // The port's socket: the other one open besides the listener and the peer.
    int mine = -1;
    for (int fd = 3; fd < 64 && mine < 0; ++fd) {
        int held = 0;
        if (fd != peer && fd != listener && ioctl(fd, SIOCOUTQ, &held) == 0) mine = fd;
    }
    std::thread reader([&] {
        char buffer[64];
        const auto start = std::chrono::steady_clock::now();
        long got = 0;
        for (;;) {
            const long want = long(seconds_since(start) * double(peer_rate)) - got;
            if (want <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const ssize_t n = read(peer, buffer, size_t(std::min<long>(want, sizeof buffer)));
            if (n <= 0) return;
            got += n;
        }
    });
    reader.detach();
    const std::vector<uint8_t> block(4096, 0x55);
    const auto start = std::chrono::steady_clock::now();
    long queued = 0;
    int worst = 0;
    double next_report = 0;
    std::printf("peer reads %ld bytes/s, port at %ld bit/s\n", peer_rate, long(rate));
    while (seconds_since(start) < seconds) {
        if (port_tx_free(&port) >= int(block.size()) && port_put_block(&port, block.data(), int(block.size())) >= 0)
            queued += long(block.size());
        port_wait(&port, 2, PORT_WAIT_TX);
        int held = 0;
        ioctl(mine, SIOCOUTQ, &held);
        worst = std::max(worst, held);
        if (seconds_since(start) >= next_report) {
            std::printf("%5.1f s: socket queue %7d bytes (largest %7d), queued by the program %ld\n",
                        seconds_since(start), held, worst, queued);
            std::fflush(stdout);
            next_report += 2;
        }
    }
    port_flush_tx(&port);
    std::fflush(stdout);
    _exit(0);  // the reader thread is still blocked in read()
}
