/*
 * Decides bit flips, byte drops and noise bursts from random gaps to the next fault. fault_init
 * seeds the three random streams and draws the first flip and drop gaps; fault_drop and fault_flip
 * then count them down with each byte and draw anew when a fault falls due.
 */
#include "faults.h"

#include <cmath>

uint64_t random_next(Random* random) {
    uint64_t z = (random->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 53 bits plus 1, divided by 2^53, so the result is never 0 and its logarithm stays
// finite.
double random_unit(Random* random) { return double((random_next(random) >> 11) + 1) * (1.0 / 9007199254740992.0); }

namespace {

constexpr uint64_t NEVER = UINT64_MAX;

// Trials before the next success of a Bernoulli(p) sequence.
uint64_t geometric_gap(Random* random, double p) {
    if (p <= 0) return NEVER;
    if (p >= 1) return 0;
    // With p = 0.5 and a draw of 0.3 the quotient is about 1.74, so one trial passes before the
    // next success.
    const double gap = std::floor(std::log(random_unit(random)) / std::log1p(-p));
    return gap >= 1e18 ? NEVER : uint64_t(gap);
}

Random stream(uint64_t seed, int direction, int kind) {
    Random r{seed * 0x2545F4914F6CDD1Dull + uint64_t(direction * 8 + kind + 1)};
    random_next(&r);
    return r;
}

}  // namespace

void fault_init(FaultState* faults, const DirectionFaults& config, uint64_t seed, int direction) {
    faults->config = config;
    faults->flip_random = stream(seed, direction, 0);
    faults->drop_random = stream(seed, direction, 1);
    faults->noise_random = stream(seed, direction, 2);
    faults->bits_to_flip = geometric_gap(&faults->flip_random, config.bit_error_rate);
    faults->bytes_to_drop = geometric_gap(&faults->drop_random, config.drop_rate);
}

int fault_drop(FaultState* faults) {
    if (faults->bytes_to_drop == NEVER) return 0;
    if (faults->bytes_to_drop > 0) {
        --faults->bytes_to_drop;
        return 0;
    }
    faults->bytes_to_drop = geometric_gap(&faults->drop_random, faults->config.drop_rate);
    return 1;
}

uint8_t fault_flip(FaultState* faults, uint8_t byte) {
    uint64_t bit = 0;  // next bit of this byte to consider
    // A gap of 10 leaves the first byte alone and shrinks to 2, so bit 2 of the next byte flips; a
    // new gap of 1 then flips bit 4 as well.
    while (faults->bits_to_flip != NEVER && faults->bits_to_flip < 8 - bit) {
        bit += faults->bits_to_flip;
        byte ^= uint8_t(1u << bit);
        ++bit;
        faults->bits_to_flip = geometric_gap(&faults->flip_random, faults->config.bit_error_rate);
    }
    if (faults->bits_to_flip != NEVER) faults->bits_to_flip -= 8 - bit;
    return byte;
}

int64_t fault_noise_gap_us(FaultState* faults) {
    const double seconds = -std::log(random_unit(&faults->noise_random)) * faults->config.noise_interval;
    // The added 1 keeps the wait above zero even for a draw of 1.
    return int64_t(seconds * 1e6) + 1;
}

int fault_noise_burst(FaultState* faults, int max_length, uint8_t* out) {
    const int length = 1 + int(random_next(&faults->noise_random) % uint64_t(max_length));
    for (int i = 0; i < length; ++i) out[i] = uint8_t(random_next(&faults->noise_random) >> 56);
    return length;
}
