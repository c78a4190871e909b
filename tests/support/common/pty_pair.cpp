/*
 * Gives tests a raw pseudo-terminal, timed reads and full writes on it, child processes and
 * temporary directories. A test typically opens a pair, passes the slave path to a spawned program
 * and plays the other end of the line on the master. It then collects the exit code with wait_exit
 * and the output with drain_stdout. Descriptors stay open until the caller closes them, while the
 * temporary directories go at process exit.
 */
#include "support/common/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

PtyPair pty_open() {
    PtyPair pty;
    char name[256] = {};
    termios raw{};
    // Raw mode turns off echo, line editing and newline translation, which would alter binary
    // protocol bytes.
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (openpty(&pty.master, &pty.slave, name, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return pty;
    }
    tcsetattr(pty.master, TCSANOW, &raw);
    pty.slave_path = name;
    return pty;
}

void pty_close(PtyPair& pty) {
    if (pty.master >= 0) close(pty.master);
    if (pty.slave >= 0) close(pty.slave);
    // Setting both to -1 makes a second call harmless.
    pty.master = pty.slave = -1;
}

std::vector<uint8_t> read_for(int fd, int hundredths, size_t min, size_t max) {
    std::vector<uint8_t> out;
    // The end is fixed once and each poll gets what is left of it, so bytes that trickle in cannot
    // stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hundredths * 10);
    while (out.size() < min && out.size() < max) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        uint8_t buffer[4096];
        // The cap holds the result to `max`, but it may exceed `min`: with min 3 and ten bytes
        // waiting, all ten are returned.
        const size_t want = std::min(sizeof buffer, max - out.size());
        const ssize_t n = read(fd, buffer, want);
        // End of file or a read error ends the wait early, and what came before it is still
        // returned.
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

void write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A non-blocking descriptor with a full buffer lands here. The poll waits up to 100 ms
            // for room before the next try.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            ADD_FAILURE() << "write failed";
            return;
        }
        done += size_t(n);
    }
}

Child spawn(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options) {
    Child child;
    int out_pipe[2] = {-1, -1};
    if (options.capture_stdout && pipe(out_pipe) != 0) ADD_FAILURE() << "pipe failed";
    child.pid = fork();
    if (child.pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(options.stdin_fd >= 0 ? options.stdin_fd : null_fd, 0);
        if (options.capture_stdout)
            dup2(out_pipe[1], 1);
        else
            dup2(options.stdout_fd >= 0 ? options.stdout_fd : null_fd, 1);
        dup2(options.stderr_fd >= 0 ? options.stderr_fd : null_fd, 2);
        // Inherited copies of a pty master or pipe end would keep the other side from seeing a
        // hang-up or end of file. This must follow the dup2 calls, which need those descriptors.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. 127 means the
        // program could not be started, 126 above that the directory could not be entered.
        _exit(127);
    }
    if (options.capture_stdout) {
        // While the parent held this write end, reading the pipe would never reach end of file.
        close(out_pipe[1]);
        child.stdout_fd = out_pipe[0];
        fcntl(child.stdout_fd, F_SETFL, O_NONBLOCK);
    }
    return child;
}

int wait_exit(Child& child, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(child.pid, SIGKILL);
            // The killed child is still reaped, so no zombie stays behind.
            waitpid(child.pid, &status, 0);
            child.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child.pid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGTERM, signal 15, gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string drain_stdout(Child& child) {
    std::string out;
    if (child.stdout_fd < 0) return out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(child.stdout_fd, buffer, sizeof buffer);
        // Stops both when the pipe is empty for now and at end of file, so it can be called
        // repeatedly while the child runs.
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

namespace {
// A variable set to an empty string counts as unset.
std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

struct TempRoot {
    std::filesystem::path path;
    pid_t owner = getpid();
    TempRoot() {
        // mkdtemp writes the chosen name into its argument, so this must be an array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pcord-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "/tmp";
    }
    ~TempRoot() {
        // A forked child (a death test) that exits must leave the parent's
        // directories alone.
        if (getpid() != owner) return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
}  // namespace

std::string pcord_bin() { return from_env("PCORD_BIN", "./pcord"); }
// Built beside pcord unless named.
std::string nullmodem_bin() {
    const char* v = std::getenv("NULLMODEM_BIN");
    if (v && *v) return v;
    // For "./pcord" this gives "./nullmodem".
    return (std::filesystem::path(pcord_bin()).parent_path() / "nullmodem").string();
}

std::string make_temp_dir() {
    // The root is made on the first call and removed when statics are destroyed. Its name is
    // unique to the process, so a plain counter (d0, d1, ...) is enough below it.
    static TempRoot root;
    static int counter = 0;
    auto dir = root.path / ('d' + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    return dir.string();
}
