/*
 * Checks on a scripted clock that one tenth is 10 ticks and zero or less none.
 */
#include "session/pause.h"

#include <gtest/gtest.h>

#include "support/scripted/scripted_line.h"

TEST(Pause, DelaySleepsExactlyItsLength) {
    scripted_reset(1000);
    delay_tenths(1);
    EXPECT_EQ(fake_clock_now(), 1010);
    delay_tenths(0);
    delay_tenths(-4);
    EXPECT_EQ(fake_clock_now(), 1010);
}
