// The block check alone: nanoseconds per byte over a payload of LENGTH
// bytes (default 16384, a whole block), for block_check() as pcord calls
// it (carry-less multiplication where the CPU has it) and for the portable
// slicing-by-8 form.
//   block_check_bench [ROUNDS] [LENGTH]      (default 20000 16384)
// Build: c++ -std=c++20 -O2 -Isrc bench/block_check_bench.cpp src/protocol/block_check.cpp
// src/protocol/block_check_clmul.cpp
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/block_check.h"
#include "protocol/block_check_forms.h"

namespace {

double ns_per_byte(uint16_t (*check)(const uint8_t*, size_t), const std::vector<uint8_t>& payload, long rounds) {
    unsigned sum = 0;  // keeps the calls from being optimised away
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) sum += check(payload.data(), payload.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sum == 1) std::puts("");
    return seconds * 1e9 / (double(rounds) * double(payload.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
    const size_t length = argc > 2 ? size_t(std::atol(argv[2])) : 16384;
    std::vector<uint8_t> payload(length);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 3);
    if (block_check(payload.data(), length) != block_check_slicing(payload.data(), length)) {
        std::fprintf(stderr, "block_check_bench: the two forms disagree\n");
        return 1;
    }
    std::printf("%zu-byte payload, %s\n", length,
                block_check_wide_available()      ? "512-bit carry-less multiplication available"
                : block_check_wide256_available() ? "256-bit carry-less multiplication available"
                : block_check_clmul_available()   ? "carry-less multiplication available"
                                                  : "no carry-less multiplication");
    std::printf("block_check:         %.3f ns per byte\n", ns_per_byte(block_check, payload, rounds));
    if (block_check_wide256_available())
        std::printf("block_check_wide256: %.3f ns per byte\n", ns_per_byte(block_check_wide256, payload, rounds));
    if (block_check_clmul_available())
        std::printf("block_check_clmul:   %.3f ns per byte\n", ns_per_byte(block_check_clmul, payload, rounds));
    std::printf("block_check_slicing: %.3f ns per byte\n", ns_per_byte(block_check_slicing, payload, rounds));
    return 0;
}
