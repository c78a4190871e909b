#pragma once
// Test helpers for real pseudo-terminals and real pcord processes.
#include <sys/types.h>

#include <string>
#include <vector>

// A pty pair with both sides raw. The master plays the other end of the
// line; the slave path is what pcord opens with -P<path>.
struct PtyPair {
    int master = -1;
    int slave = -1;  // kept open by default so the master sees no hang-up
    std::string slave_path;
};

// Opens a raw pty pair; fails the current test on error.
PtyPair pty_open();
void pty_close(PtyPair& pty);

// Reads what arrives on fd within `hundredths`, up to `max` bytes, returning
// early once `min` bytes have come.
std::vector<uint8_t> read_for(int fd, int hundredths, size_t min = SIZE_MAX, size_t max = SIZE_MAX);
// Writes all bytes.
void write_all(int fd, const std::vector<uint8_t>& bytes);

// A child process.
struct Child {
    pid_t pid = -1;
    int stdout_fd = -1;  // read end of the child's standard output (-1 when not captured)
};

struct ChildOptions {
    std::string cwd;             // working directory ("" = inherit)
    bool capture_stdout = true;  // a pipe; otherwise /dev/null
    int stdin_fd = -1;           // -1: /dev/null
    int stdout_fd = -1;          // used when not capturing (-1: /dev/null)
    int stderr_fd = -1;          // -1: /dev/null
};

// Starts program with arguments (argv[0] is added).
Child spawn(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options = {});
// Waits up to `seconds`; returns the exit code, 128+signal, or -1 on time-out
// (the child is then killed).
int wait_exit(Child& child, double seconds);
// Everything the child wrote to its captured standard output so far (non-blocking).
std::string drain_stdout(Child& child);

// Path of the pcord binary under test ($PCORD_BIN), of the null-modem.
std::string pcord_bin();
std::string nullmodem_bin();

// A fresh empty directory under the test temp dir; removed at process exit.
std::string make_temp_dir();
