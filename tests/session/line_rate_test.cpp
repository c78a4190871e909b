// The rate the real program sets on the line.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/common/pty_pair.h"

namespace {

speed_t speed_while_receiving(const std::vector<std::string>& rate_and_speed) {
    PtyPair pty = pty_open();
    std::vector<std::string> args = rate_and_speed;
    args.push_back("-P" + pty.slave_path);
    args.push_back("R");
    ChildOptions options;
    options.cwd = make_temp_dir();
    Child child = spawn(pcord_bin(), args, options);
    // The receiver waits for HAIL: the line is set up by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    termios now{};
    tcgetattr(pty.slave, &now);
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child, 5), 1);
    pty_close(pty);
    return cfgetospeed(&now);
}

TEST(LineRate, PortRateWinsOverTheLineSpeed) { EXPECT_EQ(speed_while_receiving({"-L19200", "-B2400"}), B19200); }

TEST(LineRate, LineSpeedWithoutAPortRate) { EXPECT_EQ(speed_while_receiving({"-X", "-B2400"}), B2400); }

}  // namespace
