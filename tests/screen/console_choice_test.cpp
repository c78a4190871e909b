// Which terminal pcord draws on: standard output when it is a terminal;
// with the line on standard input/output (-P-) standard error, and only
// when that is a terminal other than the line; otherwise nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "support/common/pty_pair.h"
#include "system/console.h"

namespace {

const char* const TITLE = "Pellacord v2.00";

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ConsoleChoice, NothingIsDrawnWhenStandardOutputIsNotATerminal) {
    Child child = spawn(pcord_bin(), {"-L", "-B2400", "-P/dev/null", "X"});
    ASSERT_EQ(wait_exit(child, 10), 0);
    EXPECT_EQ(drain_stdout(child), "ERROR!, can not open Com port\n");  // no escape sequence at all
}

TEST(ConsoleChoice, LineOnStdioDrawsOnAStandardErrorTerminalOfItsOwn) {
    PtyPair line = pty_open();
    PtyPair terminal = pty_open();
    ChildOptions options;
    options.capture_stdout = false;
    options.stdin_fd = line.slave;
    options.stdout_fd = line.slave;
    options.stderr_fd = terminal.slave;
    Child child = spawn(pcord_bin(), {"-L", "-B2400", "-P-", "X"}, options);
    EXPECT_EQ(wait_exit(child, 10), 0);
    const std::string drawn = text_of(read_for(terminal.master, 50, SIZE_MAX));
    EXPECT_NE(drawn.find(TITLE), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("\x1b[?25h"), std::string::npos);
    // The line carries no screen output.
    const std::string on_line = text_of(read_for(line.master, 20));
    EXPECT_EQ(on_line.find('\x1b'), std::string::npos) << on_line;
    EXPECT_EQ(on_line.find(TITLE), std::string::npos);
    pty_close(line);
    pty_close(terminal);
}

TEST(ConsoleChoice, LineOnStdioWithStandardErrorOnTheLineDrawsNothing) {
    PtyPair line = pty_open();
    ChildOptions options;
    options.capture_stdout = false;
    options.stdin_fd = line.slave;
    options.stdout_fd = line.slave;
    options.stderr_fd = line.slave;
    Child child = spawn(pcord_bin(), {"-L", "-B2400", "-P-", "X"}, options);
    EXPECT_EQ(wait_exit(child, 10), 0);
    const std::string on_line = text_of(read_for(line.master, 20));
    EXPECT_EQ(on_line.find('\x1b'), std::string::npos) << on_line;
    EXPECT_EQ(on_line.find(TITLE), std::string::npos);
    pty_close(line);
}

TEST(ConsoleChoice, GlyphsFollowTheLocalesCharacterSet) {
    const char* before = std::getenv("LC_ALL");
    const std::string saved = before != nullptr ? before : "";
    const std::string process_locale = std::setlocale(LC_CTYPE, nullptr);

    setenv("LC_ALL", "C", 1);
    console_attach(-1, -1);
    EXPECT_FALSE(console.utf8);
    setenv("LC_ALL", "C.UTF-8", 1);
    console_attach(-1, -1);
    EXPECT_TRUE(console.utf8);
    // The other layers' locale is left as it was.
    EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), process_locale);

    if (before != nullptr) {
        setenv("LC_ALL", saved.c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
    console = Console{};
}

}  // namespace
