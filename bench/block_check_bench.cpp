// The block check alone: nanoseconds per byte over a 16384-byte payload.
//   block_check_bench [ROUNDS]      (default 20000)
// Build: c++ -std=c++20 -O2 -Isrc bench/block_check_bench.cpp src/protocol/block_check.cpp
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/block_check.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::vector<uint8_t> payload(16384);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 3);
    unsigned sum = 0;  // keeps the calls from being optimised away
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) sum += block_check(payload.data(), payload.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("block_check: %.3f ns per byte (%u)\n", seconds * 1e9 / (double(rounds) * double(payload.size())), sum);
    return 0;
}
