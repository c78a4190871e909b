#include "system/timer.h"

#include <gtest/gtest.h>

#include "support/scripted/scripted_line.h"

// A deadline passes exactly when its time is up, also where the readings
// cross the signed wrap.
TEST(Timer, DeadlinePassesExactlyOnTime) {
    struct Case {
        int32_t now;
        int32_t length;
    } cases[] = {{5000, 300}, {INT32_MAX - 50, 100}, {-20, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        scripted_reset(c.now);
        const int32_t deadline = start_timer(c.length);
        fake_clock_advance(c.length - 1);
        EXPECT_EQ(timer_expired(deadline), 0);
        fake_clock_advance(1);
        EXPECT_EQ(timer_expired(deadline), 1);
    }
}
