#pragma once
// The forms behind block_check(), for it and for the tests that hold
// each against the byte-at-a-time form. Both give block_check()'s value for
// any length.
#include <cstddef>
#include <cstdint>

// Slicing by 8 tables: portable, the form for short payloads.
uint16_t block_check_slicing(const uint8_t* payload, size_t length);

// Carry-less multiplication (PCLMULQDQ): call only when
// block_check_clmul_available(). Below 16 bytes it is the slicing form.
uint16_t block_check_clmul(const uint8_t* payload, size_t length);

// True on an x86-64 CPU with PCLMULQDQ and SSSE3 and a build that knows them.
bool block_check_clmul_available();

// The same with 512-bit registers (VPCLMULQDQ, AVX-512): call only when
// block_check_wide_available(). Below 256 bytes it is the form above.
uint16_t block_check_wide(const uint8_t* payload, size_t length);

// True where block_check_clmul_available() and the CPU has VPCLMULQDQ,
// AVX512F and AVX512BW.
bool block_check_wide_available();

// The same with 256-bit registers (VPCLMULQDQ, AVX2), for CPUs without
// AVX-512: call only when block_check_wide256_available(). Below 128 bytes
// it is the 128-bit form.
uint16_t block_check_wide256(const uint8_t* payload, size_t length);
bool block_check_wide256_available();
