// The block check by carry-less multiplication. With an initial value of 0
// and no final xor the check is M(x) * x^16 mod P, so any 128-bit value
// congruent to the message mod P gives the same check: 16-byte chunks are
// folded together, the chunk so far (X, high half H, low half L) moving 16
// bytes on as H * (x^192 mod P) ^ L * (x^128 mod P), each product under
// 80 bits, and the table form finishes the last 16 bytes and the tail.
// The same folding runs on 128-, 256- and 512-bit registers.
#include "protocol/block_check_forms.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <cstring>

namespace {

// The polynomial with its x^16 term.
constexpr uint32_t POLYNOMIAL = 0x11021;

// x^n mod P: the factor that moves a bit n places further down the message.
constexpr long long x_power_mod(int n) {
    uint32_t value = 1;
    for (int i = 0; i < n; ++i) {
        value <<= 1;
        if (value & 0x10000) value ^= POLYNOMIAL;
    }
    return value;
}

// Four chunks are folded side by side, each 64 bytes on per step (factors
// x^576 and x^512 mod P), so that the multiplications overlap.
constexpr size_t CHUNK = 16;
constexpr size_t LANES = 4;
constexpr size_t STRIDE = CHUNK * LANES;

constexpr long long X_CHUNK_HIGH = x_power_mod(8 * CHUNK + 64), X_CHUNK_LOW = x_power_mod(8 * CHUNK);
constexpr long long X_STRIDE_HIGH = x_power_mod(8 * STRIDE + 64), X_STRIDE_LOW = x_power_mod(8 * STRIDE);

// Memory order to polynomial order and back: the first byte's top bit is
// the polynomial's x^127.
__attribute__((target("pclmul,ssse3"))) inline __m128i reverse_bytes(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load_chunk(const uint8_t* p) {
    return reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// x moved on by the distance in factors (high lane for its high half, low
// lane for its low half), plus next.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i x, __m128i factors, __m128i next) {
    const __m128i high = _mm_clmulepi64_si128(x, factors, 0x11);
    const __m128i low = _mm_clmulepi64_si128(x, factors, 0x00);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// The chunks from `i` on folded into x, then x as 16 bytes (first byte
// highest) and the tail by table: the same check.
__attribute__((target("pclmul,ssse3"))) uint16_t finish(__m128i x, const uint8_t* payload, size_t i, size_t length) {
    const __m128i by_chunk = _mm_set_epi64x(X_CHUNK_HIGH, X_CHUNK_LOW);
    for (; i + CHUNK <= length; i += CHUNK) x = fold(x, by_chunk, load_chunk(payload + i));
    alignas(16) uint8_t rest[2 * CHUNK];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), reverse_bytes(x));
    const size_t tail = length - i;
    std::memcpy(rest + CHUNK, payload + i, tail);
    return block_check_slicing(rest, CHUNK + tail);
}

}  // namespace

__attribute__((target("pclmul,ssse3"))) uint16_t block_check_clmul(const uint8_t* payload, size_t length) {
    if (length < CHUNK) return block_check_slicing(payload, length);
    const __m128i by_chunk = _mm_set_epi64x(X_CHUNK_HIGH, X_CHUNK_LOW);
    __m128i x = load_chunk(payload);
    size_t i = CHUNK;
    if (length >= STRIDE) {
        const __m128i by_stride = _mm_set_epi64x(X_STRIDE_HIGH, X_STRIDE_LOW);
        __m128i lane1 = load_chunk(payload + CHUNK);
        __m128i lane2 = load_chunk(payload + 2 * CHUNK);
        __m128i lane3 = load_chunk(payload + 3 * CHUNK);
        for (i = STRIDE; i + STRIDE <= length; i += STRIDE) {
            x = fold(x, by_stride, load_chunk(payload + i));
            lane1 = fold(lane1, by_stride, load_chunk(payload + i + CHUNK));
            lane2 = fold(lane2, by_stride, load_chunk(payload + i + 2 * CHUNK));
            lane3 = fold(lane3, by_stride, load_chunk(payload + i + 3 * CHUNK));
        }
        x = fold(fold(fold(x, by_chunk, lane1), by_chunk, lane2), by_chunk, lane3);
    }
    return finish(x, payload, i, length);
}

namespace {

// The wide form: one 512-bit register holds four chunks side by side, and
// four registers fold 256 bytes on per step (factors x^2112 and x^2048).
constexpr size_t WIDE = 64;
constexpr size_t WIDE_LANES = 4;
constexpr size_t WIDE_STRIDE = WIDE * WIDE_LANES;
constexpr long long X_WIDE_HIGH = x_power_mod(8 * WIDE + 64), X_WIDE_LOW = x_power_mod(8 * WIDE);
constexpr long long X_WIDE_STRIDE_HIGH = x_power_mod(8 * WIDE_STRIDE + 64),
                    X_WIDE_STRIDE_LOW = x_power_mod(8 * WIDE_STRIDE);

#define WIDE_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3")))

// Every 128-bit lane's bytes reversed, as reverse_bytes does.
alignas(64) constexpr uint8_t WIDE_REVERSE[64] = {
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

WIDE_TARGET inline __m512i load_wide(const uint8_t* p, __m512i reverse) {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

// The same factors in each lane.
WIDE_TARGET inline __m512i wide_factors(long long high, long long low) {
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

WIDE_TARGET inline __m512i fold_wide(__m512i x, __m512i factors, __m512i next) {
    const __m512i high = _mm512_clmulepi64_epi128(x, factors, 0x11);
    const __m512i low = _mm512_clmulepi64_epi128(x, factors, 0x00);
    return _mm512_ternarylogic_epi64(high, low, next, 0x96);  // three-way xor
}

}  // namespace

WIDE_TARGET uint16_t block_check_wide(const uint8_t* payload, size_t length) {
    if (length < WIDE_STRIDE) return block_check_clmul(payload, length);
    const __m512i reverse = _mm512_load_si512(WIDE_REVERSE);
    const __m512i by_stride = wide_factors(X_WIDE_STRIDE_HIGH, X_WIDE_STRIDE_LOW);
    __m512i lanes[WIDE_LANES];
    for (size_t k = 0; k < WIDE_LANES; ++k) lanes[k] = load_wide(payload + k * WIDE, reverse);
    size_t i = WIDE_STRIDE;
    for (; i + WIDE_STRIDE <= length; i += WIDE_STRIDE)
        for (size_t k = 0; k < WIDE_LANES; ++k)
            lanes[k] = fold_wide(lanes[k], by_stride, load_wide(payload + i + k * WIDE, reverse));
    // The registers into one, 64 bytes apart, and its four chunks into one.
    const __m512i by_wide = wide_factors(X_WIDE_HIGH, X_WIDE_LOW);
    __m512i folded = lanes[0];
    for (size_t k = 1; k < WIDE_LANES; ++k) folded = fold_wide(folded, by_wide, lanes[k]);
    alignas(64) __m128i chunks[4];
    _mm512_store_si512(chunks, folded);
    const __m128i by_chunk = _mm_set_epi64x(X_CHUNK_HIGH, X_CHUNK_LOW);
    __m128i x = chunks[0];
    for (int k = 1; k < 4; ++k) x = fold(x, by_chunk, chunks[k]);
    return finish(x, payload, i, length);
}

namespace {

// The 256-bit form, for CPUs with VPCLMULQDQ but no AVX-512: two chunks a
// register, four registers folding 128 bytes on per step (factors x^1088
// and x^1024).
constexpr size_t HALF = 32;
constexpr size_t HALF_LANES = 4;
constexpr size_t HALF_STRIDE = HALF * HALF_LANES;
constexpr long long X_HALF_HIGH = x_power_mod(8 * HALF + 64), X_HALF_LOW = x_power_mod(8 * HALF);
constexpr long long X_HALF_STRIDE_HIGH = x_power_mod(8 * HALF_STRIDE + 64),
                    X_HALF_STRIDE_LOW = x_power_mod(8 * HALF_STRIDE);

#define HALF_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,ssse3")))

HALF_TARGET inline __m256i load_half(const uint8_t* p, __m256i reverse) {
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), reverse);
}

HALF_TARGET inline __m256i half_factors(long long high, long long low) {
    return _mm256_set_epi64x(high, low, high, low);
}

HALF_TARGET inline __m256i fold_half(__m256i x, __m256i factors, __m256i next) {
    const __m256i high = _mm256_clmulepi64_epi128(x, factors, 0x11);
    const __m256i low = _mm256_clmulepi64_epi128(x, factors, 0x00);
    return _mm256_xor_si256(_mm256_xor_si256(high, low), next);
}

}  // namespace

HALF_TARGET uint16_t block_check_wide256(const uint8_t* payload, size_t length) {
    if (length < HALF_STRIDE) return block_check_clmul(payload, length);
    const __m256i reverse = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(WIDE_REVERSE));
    const __m256i by_stride = half_factors(X_HALF_STRIDE_HIGH, X_HALF_STRIDE_LOW);
    __m256i lanes[HALF_LANES];
    for (size_t k = 0; k < HALF_LANES; ++k) lanes[k] = load_half(payload + k * HALF, reverse);
    size_t i = HALF_STRIDE;
    for (; i + HALF_STRIDE <= length; i += HALF_STRIDE)
        for (size_t k = 0; k < HALF_LANES; ++k)
            lanes[k] = fold_half(lanes[k], by_stride, load_half(payload + i + k * HALF, reverse));
    // The registers into one, 32 bytes apart, and its two chunks into one.
    const __m256i by_half = half_factors(X_HALF_HIGH, X_HALF_LOW);
    __m256i folded = lanes[0];
    for (size_t k = 1; k < HALF_LANES; ++k) folded = fold_half(folded, by_half, lanes[k]);
    const __m128i by_chunk = _mm_set_epi64x(X_CHUNK_HIGH, X_CHUNK_LOW);
    const __m128i x = fold(_mm256_castsi256_si128(folded), by_chunk, _mm256_extracti128_si256(folded, 1));
    return finish(x, payload, i, length);
}

bool block_check_wide256_available() {
    __builtin_cpu_init();
    return block_check_clmul_available() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

bool block_check_wide_available() {
    __builtin_cpu_init();
    return block_check_clmul_available() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("vpclmulqdq");
}

bool block_check_clmul_available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

#else

uint16_t block_check_clmul(const uint8_t* payload, size_t length) { return block_check_slicing(payload, length); }

bool block_check_clmul_available() { return false; }

uint16_t block_check_wide(const uint8_t* payload, size_t length) { return block_check_slicing(payload, length); }

bool block_check_wide_available() { return false; }

uint16_t block_check_wide256(const uint8_t* payload, size_t length) { return block_check_slicing(payload, length); }

bool block_check_wide256_available() { return false; }

#endif
