#pragma once
// Deterministic fault draws for one direction. Each kind of fault has its own
// random stream derived from the seed and the direction, so that the faults
// of one kind depend only on the seed and on how many bytes have crossed.
#include <cstdint>

#include "options.h"

struct Random {
    uint64_t state = 0;
};

// splitmix64: the same sequence on every platform.
uint64_t random_next(Random* random);
// Uniform in (0, 1].
double random_unit(Random* random);

struct FaultState {
    DirectionFaults config;
    Random flip_random, drop_random, noise_random;
    uint64_t bits_to_flip = 0;   // good bits before the next flipped one
    uint64_t bytes_to_drop = 0;  // kept bytes before the next dropped one
};

void fault_init(FaultState* faults, const DirectionFaults& config, uint64_t seed, int direction);

// 1 when the next byte that crosses is lost, else 0.
int fault_drop(FaultState* faults);

// The byte as it arrives: each of its 8 bits flipped with the bit error rate.
uint8_t fault_flip(FaultState* faults, uint8_t byte);

// Microseconds until the next noise burst (exponentially distributed around
// the mean interval); only meaningful when noise is configured.
int64_t fault_noise_gap_us(FaultState* faults);

// Fills out with a burst of 1 to max_length random bytes; returns its length.
int fault_noise_burst(FaultState* faults, int max_length, uint8_t* out);
