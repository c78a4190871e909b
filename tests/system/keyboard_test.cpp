// The keyboard on a real pseudo-terminal: raw input, one key per escape
// sequence, a lone Esc, signal keys kept, settings restored.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/common/pty_pair.h"
#include "system/console.h"
#include "system/keyboard.h"

namespace {

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        pty = pty_open();
        ASSERT_GE(pty.slave, 0);
        // Start from an ordinary cooked terminal, as a shell leaves it.
        termios cooked{};
        ASSERT_EQ(tcgetattr(pty.slave, &cooked), 0);
        cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        cooked.c_iflag |= ICRNL | IXON;
        cooked.c_cc[VINTR] = 3;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &cooked), 0);
        original = cooked;
        console_attach(-1, pty.slave);
        ASSERT_EQ(console.input_fd, pty.slave);
    }
    void TearDown() override {
        console_restore();
        key_flush();
        console = Console{};
        pty_close(pty);
    }

    void type(const std::string& bytes) { write_all(pty.master, std::vector<uint8_t>(bytes.begin(), bytes.end())); }

    // Waits (up to a second) until a key is waiting.
    bool key_arrives() {
        for (int i = 0; i < 100; ++i) {
            if (key_pressed()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    PtyPair pty;
    termios original{};
};

TEST_F(KeyboardTest, InputIsRawWithoutEchoButKeepsSignals) {
    termios now{};
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(now.c_lflag & ISIG, 0u);
    EXPECT_EQ(now.c_iflag & IXON, 0u);

    type("a");
    ASSERT_TRUE(key_arrives());  // no Enter needed
    EXPECT_TRUE(read_for(pty.master, 10, 1).empty()) << "echoed";

    console_restore();
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    EXPECT_EQ(now.c_lflag, original.c_lflag);
    EXPECT_EQ(now.c_iflag, original.c_iflag);
    console_restore();  // twice is harmless
}

TEST_F(KeyboardTest, KeysAndSequences) {
    struct Case {
        const char* typed;
        int code, result;
    };
    const Case cases[] = {
        {"a", 'a', 0},          {"\r", 13, 0},          {"\x1b", 27, 0},         {"\x1b[A", 0x48, 1},
        {"\x1b[D", 0x4B, 1},    {"\x1bOP", 0x3B, 1},    {"\x1b[5~", 0x49, 1},    {"\x1b[24~", 0x86, 1},
        {"\x1b[1;5C", 0x4D, 1}, {"\x1b[[A", 0x3B, 1},   {"\x1b[15;5~", 0x3F, 1}, {"\x1b[3~", 0x53, 1},
        {"\x1bOS", 0x3E, 1},    {"\x1b[1;2P", 0x3B, 1},
    };
    for (const Case& c : cases) {
        type(c.typed);
        ASSERT_TRUE(key_arrives()) << c.typed + 1;
        int code = -1;
        EXPECT_EQ(key_read(&code), c.result) << c.typed + 1;
        EXPECT_EQ(code, c.code) << c.typed + 1;
        EXPECT_EQ(key_pressed(), 0) << "one key for " << c.typed + 1;
    }
}

TEST_F(KeyboardTest, EscThenALetterIsTwoKeys) {
    type("\x1bx");
    ASSERT_TRUE(key_arrives());
    int code = 0;
    EXPECT_EQ(key_read(&code), 0);
    EXPECT_EQ(code, 27);
    EXPECT_EQ(key_read(&code), 0);
    EXPECT_EQ(code, 'x');
}

TEST_F(KeyboardTest, EscapeSequenceSplitAcrossWritesIsStillOneKey) {
    type("\x1b");
    ASSERT_TRUE(key_arrives());  // the Esc is read; the rest comes in a later read
    type("[B");
    int code = 0;
    EXPECT_EQ(key_read(&code), 1);
    EXPECT_EQ(code, 0x50);
}

TEST_F(KeyboardTest, CtrlC) {
    // As a signal key it never reaches the program as a byte...
    type("\x03");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(key_pressed(), 0);
    // ...and when it does come as a byte it reads as result 1.
    termios now{};
    ASSERT_EQ(tcgetattr(pty.slave, &now), 0);
    now.c_cc[VINTR] = _POSIX_VDISABLE;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &now), 0);
    type("\x03");
    ASSERT_TRUE(key_arrives());
    int code = 0;
    EXPECT_EQ(key_read(&code), 1);
    EXPECT_EQ(code, 3);
}

TEST_F(KeyboardTest, CtrlCInterruptsTheProgram) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The pty as this process's controlling terminal, then wait for keys.
        setsid();
        if (ioctl(pty.slave, TIOCSCTTY, 0) != 0) _exit(2);
        signal(SIGINT, SIG_DFL);
        console_attach(-1, pty.slave);
        if (write(ready[1], "r", 1) != 1) _exit(3);
        int code = 0;
        for (;;) key_read(&code);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    type("\x03");
    int status = 0;
    for (int i = 0; i < 300 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFSIGNALED(status) && !WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
}

TEST_F(KeyboardTest, FlushDropsEveryWaitingKey) {
    type("abc\x1b[Bz");
    ASSERT_TRUE(key_arrives());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(key_flush(), 0);
    EXPECT_EQ(key_pressed(), 0);
}

TEST(KeyboardNone, WithoutATerminalThereAreNoKeys) {
    console_attach(-1, -1);
    EXPECT_EQ(key_pressed(), 0);
    int code = -1;
    EXPECT_EQ(key_read(&code), 1);  // does not wait
    EXPECT_EQ(code, 0);
    EXPECT_EQ(key_flush(), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    console_attach(-1, pipe_fds[0]);  // not a terminal: no keyboard
    EXPECT_EQ(console.input_fd, -1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    console = Console{};
}

}  // namespace
