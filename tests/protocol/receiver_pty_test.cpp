// A real pcord receiving over a pty from a test that plays the sender.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/common/pty_pair.h"
#include "support/common/sender_peer_frames.h"
#include "support/common/test_data.h"
#include "system/file.h"

namespace fs = std::filesystem;

namespace {

// Hails until the receiver asks for the header.
bool hail_until_asked(int master) {
    for (int i = 0; i < 50; ++i) {
        write_all(master, {HAIL});
        // A silent round is normal while the child is still starting, and another HAIL follows.
        // Anything but the complete three-byte request fails at once.
        const auto got = read_for(master, 20, 3);
        if (got == std::vector<uint8_t>{RESEND, 0x00, 0xFF}) return true;
        if (!got.empty()) {
            ADD_FAILURE() << "unexpected answer of " << got.size() << " bytes, first " << int(got[0]);
            return false;
        }
    }
    return false;
}

// Waits until the file holds `size` bytes (real time, up to 10 s).
bool wait_for_size(const fs::path& path, uintmax_t size) {
    for (int i = 0; i < 1000; ++i) {
        std::error_code ignored;
        // Until the file exists, this overload returns the largest uintmax_t instead of throwing,
        // so the loop goes on.
        if (fs::file_size(path, ignored) == size) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(ReceiverOnPty, TakesAFileAndEndsTheBatch) {
    PtyPair line = pty_open();
    const fs::path dir = make_temp_dir();
    ChildOptions options;
    options.cwd = dir.string();
    Child child = spawn(pcord_bin(), {"-L", "-B9600", "-P" + line.slave_path, "R"}, options);

    // Date and time are in the packed DOS layout: 17 April 2010, 13:14:14, as seconds are held
    // halved and 15 / 2 gives 7.
    const PeerFile file{"PTY.BIN", pattern(40000, 1), uint16_t(30 << 9 | 4 << 5 | 17),
                        uint16_t(13 << 11 | 14 << 5 | 15 / 2)};
    ASSERT_TRUE(hail_until_asked(line.master));
    // Block 0 is the header; 40000 bytes in blocks of 16384 make three more. They are written one
    // after another without waiting for an answer.
    for (int32_t block = 0; block <= peer_blocks(file, true); ++block)
        write_all(line.master, peer_transmission(file, true, block));
    write_all(line.master, {EOT});
    // The count takes in the header: 1 + 3 blocks give 4, followed by its complement, 0xFF - 4 =
    // 0xFB.
    EXPECT_EQ(read_for(line.master, 1000, 3), (std::vector<uint8_t>{ACK, 4, 0xFB}));

    write_all(line.master, {HAIL, EOT});
    // The HAIL draws a header request, as for another file; the EOT then draws the ACK with number
    // 0.
    EXPECT_EQ(read_for(line.master, 1000, 6), (std::vector<uint8_t>{RESEND, 0x00, 0xFF, ACK, 0x00, 0xFF}));
    EXPECT_EQ(wait_exit(child, 10), 0);

    EXPECT_EQ(read_file(dir / "PTY.BIN"), file.data);
    struct stat st {};
    ASSERT_EQ(stat((dir / "PTY.BIN").c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_mtim.tv_sec), time_from_packed({file.date, file.time}));
    std::ifstream log(dir / "pcord.log");
    std::string first;
    std::getline(log, first);
    // The line is compared only up to the byte count; the rating at its end is left out.
    EXPECT_EQ(first.rfind("PTY.BIN         9600  pbs    40000 bytes ", 0), 0u) << first;
    pty_close(line);
}

TEST(ReceiverOnPty, HangUpMidFileKeepsThePartAndExitsWithOne) {
    PtyPair line = pty_open();
    const fs::path dir = make_temp_dir();
    ChildOptions options;
    options.cwd = dir.string();
    Child child = spawn(pcord_bin(), {"-L", "-B2400", "-P" + line.slave_path, "R"}, options);

    const PeerFile file{"HALF.BIN", pattern(2500, 2), uint16_t(20 << 9 | 1 << 5 | 1), 0};
    ASSERT_TRUE(hail_until_asked(line.master));
    // The header and two of the five data blocks: 2 * 512 = 1024 of the 2500 bytes.
    for (int32_t block = 0; block <= 2; ++block) write_all(line.master, peer_transmission(file, false, block));
    // Closing earlier could lose bytes still unread in the pty, and the part kept would then vary
    // from run to run.
    ASSERT_TRUE(wait_for_size(dir / "HALF.BIN", 1024));
    pty_close(line);  // the line hangs up

    EXPECT_EQ(wait_exit(child, 10), 1);
    EXPECT_EQ(read_file(dir / "HALF.BIN"), std::vector<uint8_t>(file.data.begin(), file.data.begin() + 1024));
    EXPECT_FALSE(fs::exists(dir / "pcord.log"));
}
