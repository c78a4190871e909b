// The send session: the loop over the send list, the carrier test after
// each file and its exit codes, the pause and the end of the batch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "screen/progress.h"
#include "serial/port.h"
#include "session/session.h"
#include "session/settings.h"
#include "support/common/pty_pair.h"
#include "support/common/test_data.h"
#include "support/scripted/receiver_peer.h"
#include "support/scripted/scripted_fixtures.h"
#include "system/console.h"

namespace {

using Kind = SenderEvent::Kind;

// A global because an atexit handler takes no arguments; each death test sets it before
// EXPECT_EXIT so the child process has it too.
int32_t death_t0 = 0;
// Goes to stderr, the stream EXPECT_EXIT matches its pattern against. The semicolon closes the
// number, so a pattern cannot match on leading digits alone.
void report_elapsed() { std::fprintf(stderr, "elapsed=%d;\n", int(fake_clock_now() - death_t0)); }

// Runs the real session against a scripted peer on a fake clock counting hundredths of a second,
// so 200 is 2 s. Each test may set peer.script: returning true means the script has dealt with the
// event itself, returning false leaves the peer to give its normal answer.
class SendSessionTest : public ::testing::Test {
protected:
    ReceiverPeer peer;
    std::string old_dir;
    int32_t t0 = 0;

    void SetUp() override {
        scripted_reset();
        exit_status = 0;
        com_port = AsyncPort{};
        old_dir = std::filesystem::current_path().string();
        // The session finds files by relative name and writes pcord.log in the working directory,
        // so each test gets an empty directory of its own.
        std::filesystem::current_path(make_temp_dir());
        line_speed = 2400;
        port_set_buffers(&com_port, RX_RING_SIZE, TX_RING_CRC);
        port_open(&com_port, "scripted", 0, 0);
        receiver_peer_attach(peer);
        // Taken last, so that times measured from it hold nothing of the setup.
        t0 = fake_clock_now();
    }
    void TearDown() override {
        // The peer is a member of the fixture and dies with it; the line outlives both and must
        // not keep the pointer.
        scripted_line().peer = nullptr;
        std::filesystem::current_path(old_dir);
    }
    static void make(const std::string& name, size_t size) {
        std::ofstream out(name, std::ios::binary);
        out << std::string(size, 'x');
    }
};

TEST_F(SendSessionTest, MissingFileThenARealOneFirstSkippedSecondSentExitCodeOne) {
    make("real.dat", 100);
    EXPECT_EQ(run_send_session({"missing.dat", "real.dat"}), 1);
    EXPECT_EQ(peer.summary(), "HAIL HAIL frame(header) frame#1/100 EOT HAIL EOT");
    EXPECT_EQ(peer.files_completed, 1);
    FileHeader header;
    // Index 2 is the header frame: the summary above shows two HAILs in front of it.
    header_decode(peer.events[2].payload.data(), &header);
    EXPECT_STREQ(header.file_name, "real.dat");
    // The batch ends 2 s after the last file.
    const auto eots = peer.of_kind(Kind::eot);
    // The first EOT closes real.dat, the last one closes the batch.
    EXPECT_EQ(eots.back().at - eots.front().at, 200);
}

TEST_F(SendSessionTest, EmptyListEndsTheBatchAfterTwoSeconds) {
    EXPECT_EQ(run_send_session({}), 0);
    EXPECT_EQ(peer.summary(), "HAIL EOT");
    // The pause comes before the first HAIL, not between HAIL and EOT.
    EXPECT_EQ(peer.events[0].at - t0, 200);
}

TEST_F(SendSessionTest, BatchEndLoopIgnoresEveryByteOtherThanAck) {
    int rounds = 0;
    // Rounds 1 to 3 get junk for their EOT; only in round 4 does the script step aside and let the
    // normal answer end the loop.
    peer.script = [&](ReceiverPeer& p, const SenderEvent& e) {
        if (e.kind == Kind::hail) return true;
        if (e.kind == Kind::eot && ++rounds < 4) {
            p.reply({'C', 0x00, 0xFF, 'x', 0x15, 0x86});  // anything but ACK
            return true;
        }
        return false;  // the fourth round: ACK, 0x00, 0xFF
    };
    EXPECT_EQ(run_send_session({}), 0);
    const auto hails = peer.of_kind(Kind::hail);
    ASSERT_EQ(hails.size(), 4u);
    // A round lasts 3 s whether or not junk arrives: the wrong bytes neither end it early nor
    // stretch it.
    for (size_t i = 1; i < hails.size(); ++i) EXPECT_EQ(hails[i].at - hails[i - 1].at, 300);
}

TEST_F(SendSessionTest, BatchEndStopsWhenTheCarrierIsLost) {
    peer.answer = false;
    // With HAILs 300 apart from 200 on, they fall at 200, 500 and 800. The carrier drops at 950,
    // before a fourth at 1100, and the loop must stop right there instead of finishing its round.
    scripted_line().hangup_at = t0 + 200 + 750;
    EXPECT_EQ(run_send_session({}), 0);
    EXPECT_EQ(peer.count(Kind::hail), 3);
    EXPECT_EQ(fake_clock_now() - t0, 950);
}

// Hang-ups: run_send_session ends the process.
struct HangUpCase {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    // Only a.dat and b.dat are created; any other name stands for a missing file.
    std::vector<std::string> files;
    // Whether to hang up at this event; `eots` counts the EOTs so far.
    std::function<bool(const SenderEvent&, int eots)> when;
    bool confirm;  // answer an EOT with its CompletionAck before hanging up
    int code;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class HangUp : public SendSessionTest, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(HangUp, ExitCode) {
    const HangUpCase& c = GetParam();
    make("a.dat", 3000);
    make("b.dat", 3000);
    int eots = 0;
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
        // Counted before the condition is asked, so at the first EOT `when` already sees 1.
        if (e.kind == Kind::eot) ++eots;
        if (!c.when(e, eots)) return false;
        // Dropping the carrier here and returning true leaves the event unanswered, so the sender
        // never gets a confirmation.
        if (!c.confirm || e.kind != Kind::eot) {
            scripted_line().carrier = false;
            return true;
        }
        scripted_line().hangup_at = fake_clock_now();  // right behind the ack
        return false;
    };
    death_t0 = t0;
    // The session runs in a child process, so what the peer records there is lost to the parent
    // and only the exit status is checked. A session that returned would give 10 or more, which
    // cannot pass for an expected 1; _Exit also skips the atexit report.
    EXPECT_EXIT(
        {
            std::atexit(report_elapsed);
            const int code = run_send_session(c.files);
            std::_Exit(10 + code);  // returned instead of ending the process
        },
        ::testing::ExitedWithCode(c.code), "");
}

bool is_eot(const SenderEvent& e) { return e.kind == Kind::eot; }

// A confirmed file still gives 1 when b.dat is left to send, and so does a skipped last file. The
// single confirmed file, which gives 0, has its own test below.
INSTANTIATE_TEST_SUITE_P(
    SendSession, HangUp,
    ::testing::Values(
        HangUpCase{"AfterAFileWithMoreToSend",
                   {"a.dat", "b.dat"},
                   [](const SenderEvent& e, int n) { return is_eot(e) && n == 1; },
                   true,
                   1},
        HangUpCase{"MidFile",
                   {"a.dat"},
                   [](const SenderEvent& e, int) { return e.kind == Kind::frame && !e.header && e.number == 3; },
                   false,
                   1},
        HangUpCase{"BeforeTheCompletionAck", {"a.dat"}, [](const SenderEvent& e, int) { return is_eot(e); }, false, 1},
        HangUpCase{"WhileWaitingForTheStart",
                   {"a.dat"},
                   [](const SenderEvent& e, int) { return e.kind == Kind::hail; },
                   false,
                   1},
        HangUpCase{"AfterASkippedLastFile",
                   {"a.dat", "missing.dat"},
                   [](const SenderEvent& e, int n) { return e.kind == Kind::hail && n == 1; },
                   false,
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendSessionTest, HangUpAfterTheLastFileWasConfirmedEndsAtOnce) {
    make("a.dat", 3000);
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
        // Returning false still lets the ack out, so the sender has its confirmation when the
        // carrier goes.
        if (e.kind == Kind::eot) scripted_line().hangup_at = fake_clock_now();
        return false;
    };
    death_t0 = t0;
    // No 2 s pause and no batch end: the clock stands where the ack came.
    EXPECT_EXIT(
        {
            std::atexit(report_elapsed);
            run_send_session({"a.dat"});
            std::_Exit(10);
        },
        ::testing::ExitedWithCode(0), "elapsed=0;");
}

// Long names that cut alike, a name two paths share, and a file whose own
// name is a numbered form: every file goes under a header name of its own,
// and the window, the plain progress and the log say which name each went
// under. A file that keeps its own name gets no note.
TEST_F(SendSessionTest, EveryFileOfTheBatchGoesUnderItsOwnHeaderName) {
    std::filesystem::create_directory("old");
    // The first three would all be cut to backup-2024-0.gz, 16 characters. The first gets it; the
    // second passes over ~1, which the fourth file owns although it comes later in the list, and
    // takes ~2; the third takes ~3.
    const std::vector<std::string> paths = {"backup-2024-01-31.tar.gz", "backup-2024-02-29.tar.gz",
                                            "old/backup-2024-01-31.tar.gz", "backup-2024~1.gz", "short.txt"};
    const std::vector<std::string> sent_as = {"backup-2024-0.gz", "backup-2024~2.gz", "backup-2024~3.gz",
                                              "backup-2024~1.gz", "short.txt"};
    // A different size for each file ties every log and progress line to its own entry.
    for (size_t i = 0; i < paths.size(); ++i) make(paths[i], 100 + i);
    int progress[2];
    // Non-blocking, so neither a full pipe nor an empty one can hang the test.
    ASSERT_EQ(pipe2(progress, O_NONBLOCK), 0);
    const Console saved_console = console;
    console.progress_fd = progress[1];
    console.progress_terminal = false;
    progress_reset();
    std::vector<std::string> fields;  // the File Name row at each header
    peer.script = [&](ReceiverPeer&, const SenderEvent& e) {
        // Read while the header is going out, since the next file overwrites the row.
        if (e.kind == Kind::frame && e.header) fields.push_back(field_text(2, 18, 53));
        return false;
    };

    EXPECT_EQ(run_send_session(paths), 0);

    // Restored before the first ASSERT that could leave the test early, as console is global.
    console = saved_console;
    progress_reset();
    close(progress[1]);
    std::string plain;
    char buffer[4096];
    for (ssize_t n; (n = read(progress[0], buffer, sizeof buffer)) > 0;) plain.append(buffer, size_t(n));
    close(progress[0]);

    std::vector<std::string> headers;
    for (const auto& e : peer.events) {
        if (e.kind != Kind::frame || !e.header) continue;
        FileHeader header;
        header_decode(e.payload.data(), &header);
        headers.push_back(header.file_name);
    }
    EXPECT_EQ(headers, sent_as);
    EXPECT_EQ(peer.files_completed, int(paths.size()));
    const auto lines = read_lines("pcord.log");
    ASSERT_EQ(lines.size(), paths.size());
    ASSERT_EQ(fields.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const bool renamed = sent_as[i] != paths[i];
        const std::string note = renamed ? " (renamed from " + paths[i] + ")" : "";
        // rfind at position 0 is a prefix test; the rating that follows is left open.
        EXPECT_EQ(lines[i].rfind(log_prefix(sent_as[i], 2400, 100 + i), 0), 0u) << lines[i];
        // Everything behind the percent sign must be the note, which means nothing at all for a
        // file that kept its name.
        EXPECT_EQ(lines[i].substr(lines[i].find('%') + 1), note) << lines[i];
        // The row has room for 53 characters: a longer path keeps its end.
        if ((sent_as[i] + note).size() <= 53) {
            EXPECT_EQ(fields[i], sent_as[i] + note);
        } else {
            const std::string lead = sent_as[i] + " (renamed from ...";
            EXPECT_EQ(fields[i].size(), 53u);
            EXPECT_EQ(fields[i].rfind(lead, 0), 0u) << fields[i];
            // For the first file the lead takes 16 + 18 = 34 cells, leaving 19 for the end of the
            // note: "-2024-01-31.tar.gz)", closing bracket included.
            EXPECT_EQ(fields[i].substr(lead.size()), note.substr(note.size() - (53 - lead.size()))) << fields[i];
        }
        const std::string first_line =
            "Sending " + sent_as[i] + note + ", " + std::to_string(100 + i) + " bytes, CRC\n";
        EXPECT_NE(plain.find(first_line), std::string::npos) << first_line << "in:\n" << plain;
    }
}

}  // namespace
