// The real pcord under a real terminal emulator (tmux): the status window
// at its cells, in colour, nothing else touched while it runs; after exit
// the window's last picture on clean rows and the cursor shown again below.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "screen/status_image_rows.h"
#include "support/common/pty_pair.h"
#include "support/common/sender_peer_frames.h"
#include "support/common/test_data.h"

namespace {

std::string run(const std::string& command) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Code points of a UTF-8 line, one string each.
std::vector<std::string> code_points(const std::string& line) {
    std::vector<std::string> points;
    for (size_t i = 0; i < line.size();) {
        size_t length = 1;
        const unsigned char lead = line[i];
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        points.push_back(line.substr(i, length));
        i += length;
    }
    return points;
}

std::string columns_of(const std::string& line, int first, int count) {
    const auto points = code_points(line);
    std::string text;
    for (int i = first; i < first + count; ++i) text += i < int(points.size()) ? points[i] : " ";
    return text;
}

// The foreground and background SGR colour of every cell of a line captured
// with escape sequences (39/49: the terminal's default).
struct CellColour {
    int foreground = 39, background = 49;
};
std::vector<CellColour> colours_of(const std::string& line) {
    std::vector<CellColour> cells;
    CellColour pen;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            const size_t end = line.find_first_of("ABCDEFGHJKmsu", i + 2);
            if (end == std::string::npos) break;
            if (line[end] == 'm') {
                std::string params = line.substr(i + 2, end - i - 2);
                if (params.empty()) params = "0";
                size_t at = 0;
                while (at <= params.size()) {
                    const size_t semi = params.find(';', at);
                    const int value = std::atoi(params.substr(at, semi - at).c_str());
                    if (value == 0)
                        pen = CellColour{};
                    else if ((value >= 30 && value <= 37) || (value >= 90 && value <= 97) || value == 39)
                        pen.foreground = value;
                    else if ((value >= 40 && value <= 47) || value == 49)
                        pen.background = value;
                    if (semi == std::string::npos) break;
                    at = semi + 1;
                }
            }
            i = end + 1;
            continue;
        }
        const unsigned char lead = line[i];
        i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        cells.push_back(pen);
    }
    return cells;
}

// SGR foreground of a PC attribute as the renderer maps it.
int expected_foreground(uint8_t attribute) {
    static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int f = attribute & 0x0F;
    return (f >= 8 ? 90 : 30) + ansi[f & 7];
}

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed (tools/setup.sh installs it)";
        dir = make_temp_dir();
        tmux = "tmux -u -S " + dir + "/tmux.sock -f /dev/null ";
    }
    void TearDown() override {
        if (!tmux.empty()) run(tmux + "kill-server 2>/dev/null");
    }

    std::string capture(const char* options) { return run(tmux + "capture-pane -p " + options + " -t pcord"); }

    // Runs a shell script in a new 80 x 25 tmux session named pcord.
    void start(const std::string& script) {
        const std::string path = dir + "/pane.sh";
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(script.c_str(), file);
        std::fclose(file);
        const std::string command = tmux + "new-session -d -s pcord -x 80 -y 25 -c " + dir + " 'sh " + path + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // The pane's text once it contains `what` (waits up to 10 s).
    std::string wait_for(const std::string& what) {
        std::string plain;
        for (int i = 0; i < 200; ++i) {
            plain = capture("");
            if (plain.find(what) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return plain;
    }

    std::string cursor_flag() { return run(tmux + "display-message -p -t pcord '#{cursor_flag}'"); }

    std::string dir, tmux;
};

TEST_F(TerminalTest, StatusWindowOnARealTerminal) {
    // The shell leaves text around where the window goes, hides the cursor,
    // then runs pcord (its port cannot be opened: the window is still drawn).
    const std::string script =
        "printf '\\033[1;75Hright\\033[14;1Hkeep me below\\033[?25l\\033[1;1H'; "
        "LC_ALL=C.UTF-8 " +
        pcord_bin() + " -L -B2400 -P/dev/null X; echo \"rc=$?\"; sleep 60";
    start(script);
    const std::string plain = wait_for("rc=");
    const auto lines = lines_of(plain);
    ASSERT_GE(lines.size(), 14u) << plain;

    // Frame, title and labels at rows 0-10, columns 2-71.
    const auto& image = expected_status_image();
    for (int row = 0; row < 11; ++row) {
        EXPECT_EQ(columns_of(lines[row], 2, 70), image[row].text) << "row " << row << "\n" << plain;
    }
    // Exit code 0, and the shell's next output lands on the line below the window.
    EXPECT_EQ(lines[11].substr(0, 4), "rc=0") << plain;
    // At the end the rows of the window hold its picture only, and nothing
    // from before the run is left below it.
    EXPECT_EQ(columns_of(lines[0], 72, 8), std::string(8, ' ')) << plain;
    EXPECT_EQ(lines[13].find("keep me below"), std::string::npos) << plain;

    // Colours, cell by cell.
    const auto coloured = lines_of(capture("-e"));
    ASSERT_GE(coloured.size(), 11u);
    for (int row = 0; row < 11; ++row) {
        const auto cells = colours_of(coloured[row]);
        ASSERT_GE(cells.size(), 72u) << "row " << row;
        for (const AttributeRun& run : image[row].runs) {
            for (int column = run.first; column <= run.last; ++column) {
                EXPECT_EQ(cells[column + 2].foreground, expected_foreground(run.attribute)) << row << "," << column;
                EXPECT_EQ(cells[column + 2].background, 40) << row << "," << column;
            }
        }
    }

    // The cursor is visible again.
    EXPECT_EQ(cursor_flag(), "1\n");
}

// The receiving operator presses Esc in the terminal: the key reaches the
// program through the raw keyboard, the transfer ends with "OP Abort" and
// exit code 1, and the cursor the receiver hid is shown again.
TEST_F(TerminalTest, EscOnTheKeyboardAbortsAReceive) {
    PtyPair line = pty_open();
    ASSERT_GE(line.master, 0);
    start("printf '\\033[2;1Hxy\\033[3;76Hstale\\033[20;1Hbelow\\033[1;1H'; LC_ALL=C.UTF-8 " + pcord_bin() +
          " -L -B2400 -P" + line.slave_path + " R; echo \"rc=$?\"; sleep 60");
    const auto running = lines_of(wait_for("Pellacord"));
    ASSERT_GE(running.size(), 20u);
    // While it runs, the rest of the screen is as the shell left it.
    EXPECT_EQ(columns_of(running[1], 0, 2), "xy");
    EXPECT_EQ(columns_of(running[2], 75, 5), "stale");
    EXPECT_EQ(running[19].substr(0, 5), "below");

    write_all(line.master, {0xAE});  // HAIL: the receiver answers and waits for frames
    const auto answer = read_for(line.master, 500, 3);
    ASSERT_EQ(answer, (std::vector<uint8_t>{'C', 0x00, 0xFF}));
    EXPECT_EQ(cursor_flag(), "0\n");  // hidden while receiving

    run(tmux + "send-keys -t pcord Escape");
    const auto lines = lines_of(wait_for("rc="));
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(columns_of(lines[9], 25, 8), "OP Abort");
    EXPECT_EQ(lines[11].substr(0, 4), "rc=1");
    // The last picture, on rows cleaned of what was there before.
    ASSERT_GE(lines.size(), 20u);
    EXPECT_EQ(columns_of(lines[1], 0, 2), "  ");
    EXPECT_EQ(columns_of(lines[2], 72, 8), std::string(8, ' '));
    EXPECT_EQ(columns_of(lines[2], 2, 70), expected_status_image()[2].text);
    EXPECT_EQ(lines[19].find("below"), std::string::npos);
    const auto coloured = lines_of(capture("-e"));
    ASSERT_GE(coloured.size(), 10u);
    const auto cells = colours_of(coloured[9]);
    ASSERT_GE(cells.size(), 33u);
    EXPECT_EQ(cells[25].foreground, 93);  // yellow (14 on 0)
    EXPECT_EQ(cursor_flag(), "1\n");
    pty_close(line);
}

}  // namespace

namespace {

// Ctrl-Z and fg in a shell with job control: while stopped the terminal is
// the user's (cooked, the cursor shown below the window); after fg pcord's
// settings are back (Esc acts without Enter) and the whole window is drawn
// again over a cleared screen.
TEST_F(TerminalTest, SuspendAndFgGiveTheTerminalBackAndRedrawTheWindow) {
    if (run("command -v bash").empty()) GTEST_SKIP() << "bash is not installed";
    PtyPair line = pty_open();
    ASSERT_GE(line.master, 0);
    const std::string script = "set -m\nLC_ALL=C.UTF-8 " + pcord_bin() + " -L -B2400 -P" + line.slave_path +
                               " R\n"
                               "echo \"stopped rc=$?\"\n"
                               "stty -a | tr ' ;' '\\n\\n' | grep -x -- '-\\{0,1\\}icanon' | sed 's/^/mode=/'\n"
                               "read x\n"
                               "printf '\\033[2J\\033[20;1Hresumed\\033[1;1H'\n"
                               "fg >/dev/null\n"
                               "echo \"rc=$?\"\n"
                               "sleep 60\n";
    const std::string path = dir + "/job.sh";
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(script.c_str(), file);
    std::fclose(file);
    start("exec bash " + path);
    ASSERT_NE(wait_for("Waiting for sender").find("Pellacord"), std::string::npos);

    run(tmux + "send-keys -t pcord C-z");
    const auto stopped = lines_of(wait_for("mode="));
    // Stopped by SIGTSTP, the shell's lines below the window, the terminal
    // as the user had it.
    size_t at = 11;
    while (at < stopped.size() && stopped[at].rfind("stopped", 0) != 0) ++at;
    ASSERT_LT(at + 1, stopped.size()) << capture("");
    EXPECT_EQ(stopped[at], "stopped rc=148");
    EXPECT_EQ(stopped[at + 1], "mode=icanon");
    EXPECT_EQ(cursor_flag(), "1\n");

    run(tmux + "send-keys -t pcord Enter");
    const std::string redrawn = wait_for("Status/Error");
    const auto lines = lines_of(redrawn);
    ASSERT_GE(lines.size(), 20u) << redrawn;
    EXPECT_EQ(lines[19].substr(0, 7), "resumed") << redrawn;
    const auto& image = expected_status_image();
    for (int row = 1; row < 11; ++row) {  // row 0's first columns may hold the shell's echo
        if (row == 9) continue;
        EXPECT_EQ(columns_of(lines[row], 2, 70), image[row].text) << "row " << row << "\n" << redrawn;
    }
    EXPECT_EQ(columns_of(lines[9], 25, 18), "Waiting for sender");

    // Raw again: Esc alone ends the receive, without an Enter behind it.
    const auto pressed = std::chrono::steady_clock::now();
    run(tmux + "send-keys -t pcord Escape");
    const auto ended = lines_of(wait_for("rc="));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    ASSERT_GE(ended.size(), 12u);
    EXPECT_EQ(columns_of(ended[9], 25, 8), "OP Abort");
    EXPECT_EQ(ended[11].substr(0, 4), "rc=1");
    EXPECT_LT(seconds, 5.0);  // the HAIL wait looks at the keyboard every 3 s
    pty_close(line);
}

}  // namespace

namespace {

// The virtual null-modem with its two ends at <dir>/A and <dir>/B, ended
// with the test.
struct NullModem {
    Child relay;
    explicit NullModem(const std::string& dir, const std::string& rate) {
        relay = spawn(nullmodem_bin(),
                      {"--rate", rate, "--link-a", dir + "/A", "--link-b", dir + "/B", "--max-seconds", "120"},
                      {.cwd = "", .capture_stdout = false});
        for (int i = 0; i < 500 && !(std::filesystem::exists(dir + "/A") && std::filesystem::exists(dir + "/B")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~NullModem() {
        kill(relay.pid, SIGTERM);
        wait_exit(relay, 5);
    }
};

// A file skipped with its notice, then a file that goes through: on a real
// terminal the rating that follows leaves nothing of the longer notice on
// the status line, up to the frame.
TEST_F(TerminalTest, TheRatingAfterASkippedFileLeavesNoTraceOfTheNotice) {
    NullModem line(dir, "0");
    std::filesystem::create_directories(dir + "/recv");
    Child receiver = spawn(pcord_bin(), {"--quiet", "-X", "-B19200", "-P" + dir + "/B", "R"},
                           {.cwd = dir + "/recv", .capture_stdout = false});
    write_pattern_file(dir + "/small.bin", 3000, 5);
    start("LC_ALL=C.UTF-8 " + pcord_bin() + " -X -B19200 -P" + dir +
          "/A S a-rather-long-missing-name.txt small.bin; echo \"rc=$?\"; sleep 60");
    const std::string plain = wait_for("rc=");
    const auto lines = lines_of(plain);
    ASSERT_GE(lines.size(), 12u) << plain;
    const std::string status = columns_of(lines[9], 25, 46);
    EXPECT_EQ(status.rfind("Efficiency Rating, ", 0), 0u) << plain;
    const size_t end = status.find('%');
    ASSERT_NE(end, std::string::npos) << plain;
    EXPECT_EQ(status.substr(end + 1), std::string(45 - end, ' ')) << plain;
    EXPECT_EQ(columns_of(lines[9], 71, 1), "\u2551") << plain;  // the frame
    EXPECT_NE(plain.find("pcord: a-rather-long-missing-name.txt: No such file or directory, skipped"),
              std::string::npos)
        << plain;
    EXPECT_EQ(wait_exit(receiver, 20), 0);
}

}  // namespace

namespace {

// Ctrl-C on the receiving terminal, halfway through a file: the status line
// and the line below the window say so, the partial file is removed and
// the sender is told (the AbortSignal), as with Esc; exit code 1.
TEST_F(TerminalTest, CtrlCOnAReceiverSaysSoAndRemovesThePartialFile) {
    PtyPair line = pty_open();
    ASSERT_GE(line.master, 0);
    std::filesystem::create_directories(dir + "/recv");
    // The shell outlives the Ctrl-C that reaches it as well (a handler, not
    // an ignored signal: pcord gets the default disposition).
    start("trap : INT; cd recv && LC_ALL=C.UTF-8 " + pcord_bin() + " -L -B2400 -P" + line.slave_path +
          " R; echo \"rc=$?\"; sleep 60");
    wait_for("Waiting for sender");
    write_all(line.master, {0xAE});
    ASSERT_EQ(read_for(line.master, 500, 3), (std::vector<uint8_t>{'C', 0x00, 0xFF}));
    PeerFile file{"PART.BIN", std::vector<uint8_t>(5000, 'p'), 0, 0};
    std::vector<uint8_t> bytes = peer_transmission(file, false, 0);
    for (int block = 1; block <= 3; ++block) {
        const auto frame = peer_transmission(file, false, block);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    write_all(line.master, bytes);
    for (int i = 0; i < 100 && !(std::filesystem::exists(dir + "/recv/PART.BIN") &&
                                 std::filesystem::file_size(dir + "/recv/PART.BIN") == 1536);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(std::filesystem::file_size(dir + "/recv/PART.BIN"), 1536u);

    run(tmux + "send-keys -t pcord C-c");
    const std::string plain = wait_for("rc=");
    const auto lines = lines_of(plain);
    ASSERT_GE(lines.size(), 13u) << plain;
    EXPECT_EQ(columns_of(lines[9], 25, 30), "Ended by SIGINT" + std::string(15, ' ')) << plain;
    EXPECT_EQ(lines[11], "pcord: ended by SIGINT; the partial file PART.BIN is removed") << plain;
    EXPECT_EQ(lines[12].substr(0, 4), "rc=1") << plain;
    EXPECT_FALSE(std::filesystem::exists(dir + "/recv/PART.BIN"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/recv/pcord.log"));
    // The AbortSignal: ENQ CAN, 20 times over.
    std::vector<uint8_t> abort_signal;
    for (int i = 0; i < 20; ++i) abort_signal.insert(abort_signal.end(), {0x05, 0x18});
    EXPECT_EQ(read_for(line.master, 300, 40), abort_signal);
    EXPECT_EQ(cursor_flag(), "1\n");
    pty_close(line);
}

}  // namespace

namespace {

// The seconds of the countdown on the status line ("...; asks again in 13
// s"), -1 when there is none.
int countdown_of(const std::string& status) {
    int seconds = -1;
    const size_t in = status.rfind(" in ");
    if (in == std::string::npos || std::sscanf(status.c_str() + in, " in %d s", &seconds) != 1) return -1;
    return seconds;
}

// Ctrl-C on the sender halfway through a file: the receiver's window,
// once the line has been quiet for a few seconds, says what it waits for
// and for how much longer, and counts down.
TEST_F(TerminalTest, ASenderEndedMidFileLeavesTheReceiverSayingWhatItWaitsForAndHowLong) {
    NullModem line(dir, "19200");
    std::filesystem::create_directories(dir + "/send");
    std::filesystem::create_directories(dir + "/recv");
    write_pattern_file(dir + "/send/big.bin", 200000, 9);
    start("trap : INT; cd recv && LC_ALL=C.UTF-8 " + pcord_bin() + " -L19200 -B2400 -P" + dir +
          "/B R; echo \"rc=$?\"; sleep 60");
    wait_for("Waiting for sender");
    Child sender = spawn(pcord_bin(), {"--quiet", "-L19200", "-B2400", "-P" + dir + "/A", "S", "big.bin"},
                         {.cwd = dir + "/send", .capture_stdout = false});
    std::error_code none;
    for (int i = 0; i < 200 && !(std::filesystem::file_size(dir + "/recv/big.bin", none) >= 4096 && !none); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(std::filesystem::file_size(dir + "/recv/big.bin", none), 4096u);
    kill(sender.pid, SIGINT);
    EXPECT_EQ(wait_exit(sender, 10), 1);
    const auto stopped = std::chrono::steady_clock::now();

    std::string status;
    int first = -1;
    for (int i = 0; i < 300 && first < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto lines = lines_of(capture(""));
        status = lines.size() > 9 ? columns_of(lines[9], 25, 46) : "";
        first = countdown_of(status);
    }
    const double quiet = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    ASSERT_GE(first, 0) << status;
    EXPECT_GE(quiet, 4.0) << status;  // not before the line has been quiet a while
    // At this line's pace the frame has failed a second or two after the
    // stop, so the wait shown is most often the resend requests' (up to 60
    // s); on a slower machine it may still be the frame's (up to 20 s).
    const bool frame_wait =
        status.rfind("Waiting for block ", 0) == 0 || status.rfind("Waiting for more bytes", 0) == 0;
    const bool resend_wait = status.rfind("Sync ", 0) == 0;
    EXPECT_TRUE(frame_wait || resend_wait) << status;
    EXPECT_NE(status.find(frame_wait ? "; asks again in " : "; gives up in "), std::string::npos) << status;
    EXPECT_LE(first, frame_wait ? 20 : 60) << status;
    // Two seconds on, two seconds less (or, past its end, the next wait's).
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const auto later = lines_of(capture(""));
    ASSERT_GT(later.size(), 9u);
    const std::string next = columns_of(later[9], 25, 46);
    if (next.rfind(status.substr(0, 18), 0) == 0) {
        EXPECT_GE(countdown_of(next), first - 3) << status << " / " << next;
        EXPECT_LE(countdown_of(next), first - 1) << status << " / " << next;
    }

    run(tmux + "send-keys -t pcord C-c");
    const auto ended = lines_of(wait_for("rc="));
    ASSERT_GE(ended.size(), 12u);
    EXPECT_EQ(columns_of(ended[9], 25, 15), "Ended by SIGINT");
    EXPECT_FALSE(std::filesystem::exists(dir + "/recv/big.bin"));
}

}  // namespace
