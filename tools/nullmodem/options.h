#pragma once
// Command line of the null-modem: what to build, how to pace, which faults.
#include <cstdint>
#include <string>
#include <vector>

#include "damage.h"

// Index of a direction: bytes written on side A arrive on side B (DIR_AB) and
// the other way round (DIR_BA).
constexpr int DIR_AB = 0;
constexpr int DIR_BA = 1;

// Faults of one direction. Zero (or -1 for counts) means off.
struct DirectionFaults {
    double bit_error_rate = 0;  // probability that a bit is flipped
    double drop_rate = 0;       // probability that a byte is lost
    double noise_interval = 0;  // mean seconds between noise bursts
    int64_t stall_after = -1;   // stall once this many bytes have crossed
};

struct Options {
    int64_t rate = 19200;  // bit/s, 10 bit times per character; 0 = unpaced
    std::string link[2];   // symlinks to the slave of side A, side B ("" = none)
    uint64_t seed = 1;
    double max_seconds = 0;     // 0 = no limit
    std::string capture;        // capture file ("" = none)
    DirectionFaults faults[2];  // by DIR_AB, DIR_BA
    int32_t noise_length = 8;   // a noise burst has 1 to this many bytes
    double stall_seconds = 0;
    int64_t hangup_after_bytes = -1;   // both directions together; -1 = never
    double hangup_after_seconds = 0;   // from start; 0 = never
    std::vector<DamageTarget> damage;  // protocol units to damage, one byte each
    std::string dump;                  // --dump FILE: print a capture and exit
    bool help = false;
};

// Parses argv into *options. Returns 0, or -1 with a message in *error.
int options_parse(int argc, char** argv, Options* options, std::string* error);

// The --help text.
const char* options_help();
