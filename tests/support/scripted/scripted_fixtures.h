#pragma once
// Fixtures of the scripted-line tests: a fresh line, clock, screen and
// current directory for each test, and what the receiver tests read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/common/sender_peer_frames.h"
#include "support/scripted/receiver_peer.h"
#include "support/scripted/sender_peer.h"

// The receiver under test, a scripted sender (`peer`) at the line's pace and
// an empty current directory (`dir`). 2400 bit/s ("CRC") unless set_speed.
class ReceivingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Line speed, ring sizes and the peer's mode and pace.
    void set_speed(int16_t speed);
    // The file arrived whole, dated when the sender gave a date.
    void expect_received(const PeerFile& file) const;
    // Whether the receiver's last bytes on the line are `tail`.
    bool sent_ends_with(const std::vector<uint8_t>& tail) const;
    // Runs receive_file, which must stop with exit_status 1; keys come from
    // `keyboard` (-1: none).
    void receive_until_stopped(int keyboard = -1);
    // The bytes a receiver sends for a clean file of `blocks` blocks.
    static void clean_file_answer(std::vector<uint8_t>& to, int32_t blocks);

    std::filesystem::path dir;
    std::filesystem::path previous;
    SenderPeer peer;
};

// The sender under test at 2400 bit/s, its line draining at 240 cps, a
// scripted receiver (`peer`) and an empty current directory; `t0` is the
// clock at the start.
class SendingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A file of `size` bytes 'x' in the current directory.
    static void make(const std::string& name, size_t size);

    ReceiverPeer peer;
    std::string old_dir;
    int32_t t0 = 0;
};

// Packed dates and times as a header carries them.
constexpr uint16_t date_of(int year, int month, int day) { return uint16_t((year - 1980) << 9 | month << 5 | day); }
constexpr uint16_t time_of(int hour, int minute, int second) { return uint16_t(hour << 11 | minute << 5 | second / 2); }

bool contains(const std::vector<std::string>& texts, const std::string& text);
// Index of `text` in `texts` at or after `from`; -1 when absent.
long index_of(const std::vector<std::string>& texts, const std::string& text, long from = 0);
// A field of the status window as it reads now, trailing blanks cut.
std::string field_text(int row, int column, int width);
void append(std::vector<uint8_t>& to, std::initializer_list<uint8_t> bytes);
// The start of a log line for the file, up to its rating.
std::string log_prefix(const std::string& name, int speed, size_t length);
