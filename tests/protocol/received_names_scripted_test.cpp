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

#include <algorithm>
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
    // The File Name field shows the written name, and a rename as the log does.
    EXPECT_EQ(field_text(2, 18, 53), c.log_note.empty() ? c.written : c.written + " " + c.log_note);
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

// One batch: the names the sender gave, and what was written under which
// name. A file received earlier in the run is never replaced; one from
// before the run is, as ever.
struct BatchCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // name, content
    std::vector<std::string> sent;
    std::vector<std::string> written;
    std::vector<std::string> came_as;  // the log's note; empty: none
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.what; }

class ReceivedBatch : public ReceivedNames, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(ReceivedBatch, NoFileOfTheRunIsReplaced) {
    const BatchCase& c = GetParam();
    for (const auto& [name, content] : c.before) std::ofstream(dir / name) << content;
    for (size_t i = 0; i < c.sent.size(); ++i)
        peer.files.push_back({c.sent[i], pattern(600 + 100 * i, int(i + 5)), 0, 0});
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    for (size_t i = 0; i < c.written.size(); ++i)
        EXPECT_EQ(read_file(dir / c.written[i]), peer.files[i].data) << c.written[i];
    for (const auto& [name, content] : c.before) {
        const bool replaced = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
        if (!replaced) {
            EXPECT_EQ(read_text(dir / name), content) << name;
        }
    }
    const auto lines = read_lines(dir / "pcord.log");
    ASSERT_EQ(lines.size(), c.written.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& name = c.written[i];
        EXPECT_EQ(lines[i].rfind(name + std::string(14 - std::min<size_t>(14, name.size()), ' ') + "  2400", 0), 0u)
            << lines[i];
        const std::string tail = c.came_as[i].empty() ? "%" : "% (renamed from " + c.came_as[i] + ")";
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << lines[i];
    }
    const std::string last_note = c.came_as.back().empty() ? "" : " (renamed from " + c.came_as.back() + ")";
    EXPECT_EQ(field_text(2, 18, 53), c.written.back() + last_note);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, ReceivedBatch,
    ::testing::Values(
        BatchCase{"same_name_three_times",
                  {{"X.TXT", "from before"}, {"X~1.TXT", "also from before"}},
                  {"X.TXT", "X.TXT", "X.TXT"},
                  {"X.TXT", "X~2.TXT", "X~3.TXT"},
                  {"", "X.TXT", "X.TXT"}},
        BatchCase{"a_numbered_name_sent_after",
                  {},
                  {"A.TXT", "A.TXT", "A~1.TXT"},
                  {"A.TXT", "A~1.TXT", "A~1~1.TXT"},
                  {"", "A.TXT", "A~1.TXT"}},
        BatchCase{"no_extension_and_dot_files",
                  {},
                  {"README", "README", ".profile", ".profile", "a.tar.gz", "a.tar.gz"},
                  {"README", "README~1", ".profile", ".profile~1", "a.tar.gz", "a.tar~1.gz"},
                  {"", "README", "", ".profile", "", "a.tar.gz"}},
        BatchCase{"directory_parts_removed_alike", {}, {"a/N.TXT", "b\\N.TXT"}, {"N.TXT", "N~1.TXT"}, {"", "N.TXT"}},
        BatchCase{"a_full_sixteen",
                  {},
                  {"backup-2024-0.gz", "backup-2024-0.gz"},
                  {"backup-2024-0.gz", "backup-2024-0~1.gz"},
                  {"", "backup-2024-0.gz"}},
        BatchCase{"the_log_twice",
                  {},
                  {"pcord.log", "pcord.log"},
                  {"_pcord.log", "_pcord~1.log"},
                  {"pcord.log", "pcord.log"}}),
    [](const auto& info) { return std::string(info.param.what); });

// A header repeated within a file that had to take a numbered name starts
// that file over under the same name: no third file is left behind.
TEST_F(ReceivedNames, ARepeatedHeaderKeepsItsNumberedName) {
    peer.files = {{"Y.TXT", pattern(900, 7), 0, 0}, {"Y.TXT", pattern(1300, 8), 0, 0}};
    int first_blocks = 0;
    peer.mangle = [&](int32_t block, int attempt, std::vector<uint8_t>& bytes) {
        // attempt counts over the batch: the second file's block 1 is attempt 1.
        if (block != 1 || attempt != 1 || ++first_blocks != 1) return;
        std::vector<uint8_t> again = peer_transmission(peer.files[1], false, 0);
        bytes.insert(bytes.begin(), again.begin(), again.end());
    };
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    EXPECT_EQ(first_blocks, 1);
    EXPECT_EQ(read_file(dir / "Y.TXT"), peer.files[0].data);
    EXPECT_EQ(read_file(dir / "Y~1.TXT"), peer.files[1].data);
    EXPECT_FALSE(fs::exists(dir / "Y~2.TXT"));
    EXPECT_EQ(read_lines(dir / "pcord.log").size(), 2u);
}

// A log planted as a link to a file elsewhere: the file still counts (exit
// 0, received whole), and nothing elsewhere is written.
TEST_F(ReceivedNames, ALinkedLogIsNotWrittenAndTheFileStillCounts) {
    const fs::path outside = make_temp_dir();
    std::ofstream(outside / "OTHER") << "must stay";
    fs::create_symlink(outside / "OTHER", dir / "pcord.log");
    peer.files = {{"IN.BIN", pattern(700, 9), 0, 0}};
    sender_peer_attach(peer);

    EXPECT_EQ(run_receive_session(), 0);

    expect_received(peer.files[0]);
    EXPECT_EQ(read_text(outside / "OTHER"), "must stay");
    EXPECT_TRUE(fs::is_symlink(dir / "pcord.log"));
    EXPECT_EQ(status_line_text().rfind("Efficiency Rating, ", 0), 0u) << status_line_text();
}

}  // namespace
