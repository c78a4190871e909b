// Waits on the real clock: deadlines hold, and a waiting process sleeps.
#include <sys/resource.h>

#include "protocol/link_bytes.h"
#include "serial/port_fixture.h"
#include "session/pause.h"
#include "session/settings.h"
#include "system/timer.h"

namespace {

// Adds user and system time of the whole process; the difference between two readings shows
// whether a wait slept or polled, which the wall clock alone cannot tell.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(PortTiming, DeadlineOf300IsNotPassedAt2point9AndIsPassedBy3point1) {
    // com_port is not open here: delay_tenths sleeps as a plain sleep.
    const auto start = std::chrono::steady_clock::now();
    // 300 counts hundredths of a second, so the two checks fall 0.1 s either side of the 3 s
    // deadline: after 29 tenths, then 2 more.
    const int32_t deadline = start_timer(300);
    delay_tenths(29);
    EXPECT_EQ(timer_expired(deadline), 0);
    EXPECT_GE(seconds_since(start), 2.89);
    delay_tenths(2);
    EXPECT_EQ(timer_expired(deadline), 1);
    EXPECT_LT(seconds_since(start), 3.4);
}

class PortSleep : public PtyPort {};

TEST_F(PortSleep, ABlockedReceiveByteOfThreeSecondsCostsAlmostNoCpu) {
    // receive_byte takes no port argument, so the test opens com_port itself.
    pty = pty_open();
    ASSERT_EQ(port_set_buffers(&com_port, 2048, 4096), 1);
    ASSERT_EQ(port_open(&com_port, pty.slave_path.c_str(), 2400, 0), 0);
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive_byte(3), -1);
    const double waited = seconds_since(start);
    const double cpu = cpu_seconds() - cpu_before;
    port_close(&com_port);
    EXPECT_GE(waited, 2.99);
    EXPECT_LT(waited, 3.3);
    // A loop that polled without sleeping would burn close to 3 s here.
    EXPECT_LT(cpu, 0.05);
}

}  // namespace
