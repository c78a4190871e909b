// Which terminal pcord draws on: standard output when it is a terminal;
// with the line on standard input/output (-P-) standard error, and only
// when that is a terminal other than the line; otherwise nothing.
#include <gtest/gtest.h>

#include <signal.h>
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

// A host that hands its line to standard error as well (a BBS door with
// 2>&1) must see protocol bytes only: no window, no plain progress.
TEST(ConsoleChoice, StandardErrorOnTheLineGetsNoProgressEither) {
    PtyPair line = pty_open();
    const std::string dir = make_temp_dir();
    {
        std::FILE* file = std::fopen((dir + "/NOTE.TXT").c_str(), "w");
        std::fputs("a note\n", file);
        std::fclose(file);
    }
    ChildOptions options;
    options.capture_stdout = false;
    options.cwd = dir;
    options.stdin_fd = line.slave;
    options.stdout_fd = line.slave;
    options.stderr_fd = line.slave;
    Child child = spawn(pcord_bin(), {"-X", "-B2400", "-P-", "S", "NOTE.TXT"}, options);
    // The sender announces the file with HAIL and waits for "C": by then
    // the file's start has been shown wherever it would be.
    const auto hail = read_for(line.master, 500, 1);
    ASSERT_EQ(hail, (std::vector<uint8_t>{0xAE}));
    const std::string more = text_of(read_for(line.master, 50));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child, 10), 1);
    const std::string after = text_of(read_for(line.master, 20));
    EXPECT_EQ(more.find("NOTE"), std::string::npos) << more;
    EXPECT_EQ(after.find("NOTE"), std::string::npos) << after;
    for (char c : more + after) EXPECT_EQ(uint8_t(c), 0xAE) << more << after;  // HAIL again, nothing else
    pty_close(line);
}

// A host like minicom: the line on standard input and output, standard
// error a pipe it shows as it is. --quiet: nothing there either.
class ConsoleProgress : public ::testing::TestWithParam<bool> {};

TEST_P(ConsoleProgress, StandardErrorAPipeGetsPlainProgressUnlessQuiet) {
    const bool quiet = GetParam();
    PtyPair line = pty_open();
    const std::string dir = make_temp_dir();
    {
        std::FILE* file = std::fopen((dir + "/NOTE.TXT").c_str(), "w");
        std::fputs("a note\n", file);
        std::fclose(file);
    }
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    ChildOptions options;
    options.capture_stdout = false;
    options.cwd = dir;
    options.stdin_fd = line.slave;
    options.stdout_fd = line.slave;
    options.stderr_fd = err[1];
    std::vector<std::string> args = {"-X", "-B2400", "-P-", "S", "NOTE.TXT"};
    if (quiet) args.insert(args.begin(), "--quiet");
    Child child = spawn(pcord_bin(), args, options);
    ::close(err[1]);
    ASSERT_EQ(read_for(line.master, 500, 1), (std::vector<uint8_t>{0xAE}));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child, 10), 1);
    const std::string shown = text_of(read_for(err[0], 100));
    ::close(err[0]);
    // Ended by a signal, which is said as a warning is, --quiet or not.
    EXPECT_EQ(shown, quiet ? "pcord: ended by SIGTERM\n"
                           : "Sending NOTE.TXT, 7 bytes, CRC\n  Waiting for receiver\npcord: ended by SIGTERM\n"
                             "NOTE.TXT: not completed\n");
    pty_close(line);
}

INSTANTIATE_TEST_SUITE_P(QuietOrNot, ConsoleProgress, ::testing::Bool());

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
