/*
 * Checks deadlines and delays on a fake clock of hundredths of a second, moved by hand or by the
 * delay itself.
 */
#include "session/timer.h"

#include <gtest/gtest.h>

#include "session/settings.h"
#include "support/scripted/scripted_line.h"

TEST(Timer, DeadlineOf300PassesAtThreeSeconds) {
    scripted_reset(5000);
    const int32_t deadline = start_timer(300);
    fake_clock_advance(299);
    // A deadline passes on its own tick: 5299 is too early for 5300.
    EXPECT_EQ(timer_expired(deadline), 0);
    fake_clock_advance(1);
    EXPECT_EQ(timer_expired(deadline), 1);
}

TEST(Timer, ReadingsAcrossTheSignedWrapStillCompare) {
    scripted_reset(INT32_MAX - 50);
    // The deadline wraps to INT32_MIN + 49. A plain comparison of the readings would call it
    // expired at once.
    const int32_t deadline = start_timer(100);
    fake_clock_advance(99);
    EXPECT_EQ(timer_expired(deadline), 0);
    fake_clock_advance(1);
    EXPECT_EQ(timer_expired(deadline), 1);
}

TEST(Timer, DelaySleepsExactlyItsLength) {
    scripted_reset(1000);
    delay_tenths(1);
    EXPECT_EQ(fake_clock_now(), 1010);
    delay_tenths(0);
    delay_tenths(-4);
    EXPECT_EQ(fake_clock_now(), 1010);
}
