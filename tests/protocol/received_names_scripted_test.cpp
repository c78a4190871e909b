// What a received name may do on this machine: only a regular file of this
// directory is ever written, and the log and the screen show the name that
// was written.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "protocol/receiver.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "session/session.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"
#include "support/scripted/scripted_fixtures.h"
#include "support/scripted/scripted_line.h"
#include "support/scripted/sender_peer.h"

namespace fs = std::filesystem;

namespace {

class ReceivedNames : public ReceivingTest {
protected:
    void SetUp() override {
        ReceivingTest::SetUp();
        peer.cps = 0;
    }
};

// An entry of the file's name that is not a regular file of its own is
// replaced by a new file, never written through.
struct Existing {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& outside)> make;
};

void PrintTo(const Existing& e, std::ostream* out) { *out << e.what; }

class ReceivedOverExisting : public ReceivedNames, public ::testing::WithParamInterface<Existing> {};

TEST_P(ReceivedOverExisting, IsReplacedByANewRegularFile) {
    const fs::path outside = make_temp_dir();
    std::ofstream(outside / "OTHER") << "must stay";
    GetParam().make(dir / "IN.BIN", outside);
    peer.files = {{"IN.BIN", pattern(3000, 1), 0, 0}};
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    struct stat st {};
    ASSERT_EQ(lstat((dir / "IN.BIN").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(read_file(dir / "IN.BIN"), peer.files[0].data);
    EXPECT_EQ(read_file(outside / "OTHER"), (std::vector<uint8_t>{'m', 'u', 's', 't', ' ', 's', 't', 'a', 'y'}));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ReceivedOverExisting,
    ::testing::Values(
        Existing{"plain_file", [](const fs::path& name, const fs::path&) { std::ofstream(name) << "old"; }},
        Existing{"symbolic_link",
                 [](const fs::path& name, const fs::path& outside) { fs::create_symlink(outside / "OTHER", name); }},
        Existing{"dangling_link",
                 [](const fs::path& name, const fs::path& outside) { fs::create_symlink(outside / "NONE", name); }},
        Existing{"hard_link",
                 [](const fs::path& name, const fs::path& outside) { fs::create_hard_link(outside / "OTHER", name); }},
        // Opening a FIFO for writing blocks until a reader comes: never opened.
        Existing{"fifo", [](const fs::path& name, const fs::path&) { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); }},
        Existing{"socket",
                 [](const fs::path& name, const fs::path&) {
                     const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                     sockaddr_un address{};
                     address.sun_family = AF_UNIX;
                     std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
                     ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                     close(fd);
                 }},
        Existing{"device",
                 [](const fs::path& name, const fs::path&) {
                     // The null device under another name (root only).
                     if (mknod(name.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
                 }}),
    [](const auto& info) { return std::string(info.param.what); });

// Refused like a file that cannot be created: the AbortSignal, exit 1, and
// what was there stays.
TEST_F(ReceivedNames, ReadOnlyFileIsRefusedEvenForRoot) {
    std::ofstream(dir / "RO.TXT") << "keep";
    chmod((dir / "RO.TXT").c_str(), 0444);
    peer.files = {{"RO.TXT", pattern(500, 2), 0, 0}};
    sender_peer_attach(peer);
    EXPECT_EQ(receive_file(), Received::stopped);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(status_line_text(), "Can't create file");
    EXPECT_EQ(read_file(dir / "RO.TXT"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(peer.abort_bytes, 2 * ABORT_PAIRS);
}

// What is written, logged and shown, by the name that came.
struct NameCase {
    const char* what;
    std::string sent;
    std::string written;
    std::string log_note;  // after the rating
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.what; }

class ReceivedName : public ReceivedNames, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReceivedName, IsWrittenLoggedAndShownAlike) {
    const NameCase& c = GetParam();
    std::ofstream("pcord.log") << "earlier line\n";
    std::ofstream("-TMP.$$$") << "left over";
    peer.files = {{c.sent, pattern(700, 3), 0, 0}};
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    EXPECT_EQ(read_file(dir / c.written), peer.files[0].data);
    const auto lines = read_lines(dir / "pcord.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(lines[1].rfind(c.written + std::string(14 - std::min<size_t>(14, c.written.size()), ' ') + "  2400", 0),
              0u)
        << lines[1];
    const std::string tail = c.log_note.empty() ? "%" : "% " + c.log_note;
    EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail) << lines[1];
    // The File Name field shows the written name (its first 14 characters).
    std::string field;
    for (int i = 0; i < 14; ++i) field.push_back(char(screen_cells()[2 * screen.stride + 18 + i].character));
    while (!field.empty() && field.back() == ' ') field.pop_back();
    EXPECT_EQ(field, c.written.substr(0, 14));
    EXPECT_FALSE(fs::exists(dir / "-TMP.$$$"));  // the batch's own clean-up still runs
}

INSTANTIATE_TEST_SUITE_P(Names, ReceivedName,
                         ::testing::Values(NameCase{"plain", "PLAIN.TXT", "PLAIN.TXT", ""},
                                           NameCase{"control_bytes",
                                                    "A\x01"
                                                    "B\x1b[2J\x7f",
                                                    "A_B_[2J_", ""},
                                           NameCase{"directory_part_then_control", "..\\x/\x07y", "_y", ""},
                                           NameCase{"the_log", "pcord.log", "_pcord.log", "(renamed from pcord.log)"},
                                           NameCase{"the_leftover", "-TMP.$$$", "_-TMP.$$$",
                                                    "(renamed from -TMP.$$$)"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
