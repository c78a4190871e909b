#pragma once
// Fixtures of the scripted-line tests: a fresh line, clock, screen and
// current directory for each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scripted/receiver_peer.h"
#include "support/scripted/sender_peer.h"

// The receiver under test at 2400 bit/s ("CRC"), a scripted sender (`peer`)
// and an empty current directory (`dir`).
class ReceivingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Whether the receiver's last bytes on the line are `tail`.
    bool sent_ends_with(const std::vector<uint8_t>& tail) const;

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
