#pragma once
// The clock behind every timer: a reading in hundredths of a second that
// never falls back. The product links clock_monotonic.cpp; scripted tests
// link a settable clock with the same function.
#include <cstdint>

// Hundredths of a second since an arbitrary fixed moment (the process start
// for the real clock). Differences of two readings are exact as signed
// 32-bit values for 248 days.
int32_t clock_now();
