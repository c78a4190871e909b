#include <ctime>

#include "system/clock.h"

namespace {
int64_t monotonic_hundredths() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 100 + now.tv_nsec / 10000000;
}
// Readings count from the first one, so 32 bits last 248 days of run time.
const int64_t origin = monotonic_hundredths();
}  // namespace

int32_t clock_now() { return int32_t(monotonic_hundredths() - origin); }
