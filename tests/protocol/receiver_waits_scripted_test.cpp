// What the receiver shows while a sender that stopped (Ctrl-C, a crash)
// leaves the line silent: once it has been quiet for a few seconds, what
// it waits for and for how much longer, counted down to the deadline of the
// wait in progress, until it asks again and at last gives up.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/receiver.h"
#include "support/common/test_data.h"
#include "support/scripted/scripted_fixtures.h"
#include "support/scripted/scripted_line.h"

namespace fs = std::filesystem;

namespace {

struct Shown {
    int32_t at;
    std::string text;
};

// The first text from `from` on that begins with `lead`; -1 when none.
long first_with(const std::vector<Shown>& shown, const std::string& lead, long from = 0) {
    for (size_t i = size_t(from); i < shown.size(); ++i)
        if (shown[i].text.rfind(lead, 0) == 0) return long(i);
    return -1;
}

// The seconds of a countdown text ("...; asks again in 14 s"); -1 when it is none.
int seconds_in(const std::string& text, const std::string& then) {
    const size_t at = text.find("; " + then + " in ");
    int seconds = -1;
    if (at == std::string::npos || std::sscanf(text.c_str() + at + then.size() + 6, "%d s", &seconds) != 1) return -1;
    return seconds;
}

// Every countdown of `what` until the text `next` appears counts down to
// the moment it does: the countdown follows the wait's own deadline.
void expect_counts_down_to(const std::vector<Shown>& shown, const std::string& what, const std::string& then,
                           const std::string& next, int32_t slack) {
    long first = first_with(shown, what);
    while (first >= 0 && seconds_in(shown[size_t(first)].text, then) < 0) first = first_with(shown, what, first + 1);
    ASSERT_GE(first, 0) << what;
    const long end = first_with(shown, next, first);
    ASSERT_GT(end, first) << next;
    int previous = 1 << 30;
    int counted = 0;
    for (long i = first; i < end; ++i) {
        const int seconds = seconds_in(shown[size_t(i)].text, then);
        if (shown[size_t(i)].text.rfind(what, 0) != 0 || seconds < 0) continue;
        ++counted;
        EXPECT_LE(seconds, previous) << shown[size_t(i)].text;
        previous = seconds;
        const int32_t left = shown[size_t(end)].at - shown[size_t(i)].at;
        EXPECT_GE(seconds * 100, left - slack) << shown[size_t(i)].text << " at " << left << " before " << next;
        EXPECT_LE(seconds * 100, left + 100) << shown[size_t(i)].text << " at " << left << " before " << next;
    }
    EXPECT_GE(counted, 3) << what;
}

struct Stop {
    const char* name;
    bool mid_frame;  // the sender stops inside block 4, else just before it
    const char* waiting;
};

class ReceiverWaits : public ReceivingTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(ReceiverWaits, ForAStoppedSenderSayWhatTheyWaitForAndHowMuchLonger) {
    const Stop& stop = GetParam();
    // A port set to 300 bit/s, where a frame takes 17 s of line: the waits
    // keep their full 20 and 10 s bounds, long enough to count down (at a
    // faster pace they end within a few seconds of the quiet, before the
    // countdown shows). The frames themselves come at 19200's pace.
    set_speed(300);
    peer.cps = 1920;
    peer.files = {{"GONE.BIN", pattern(5000, 31), date_of(2021, 1, 1), 0}};
    peer.mangle = [&](int32_t block, int, std::vector<uint8_t>& bytes) {
        if (block == 4 && stop.mid_frame) bytes.resize(300);
        if (block > 4 || (block == 4 && !stop.mid_frame)) bytes.clear();
    };
    std::vector<Shown> shown;
    int32_t last_byte = -1;
    peer.on_visit = [&](SenderPeer& p, ScriptedLine& line) {
        std::error_code none;
        // Block 3 is in: the sender is gone from here on, answering nothing.
        if (fs::file_size(dir / "GONE.BIN", none) >= 1536 && !none) p.state = SenderPeer::State::done;
        if (!line.rx.empty() || !line.scheduled.empty()) last_byte = fake_clock_now();
        if (shown.empty() || shown.back().text != status_line_text())
            shown.push_back({fake_clock_now(), status_line_text()});
    };
    receive_until_stopped();
    std::string all;
    for (const Shown& s : shown) all += std::to_string(s.at) + " " + s.text + "\n";
    SCOPED_TRACE(all);
    EXPECT_EQ(status_line_text(), "No answer from sender");

    // Shown once the line has been quiet for 5 s, not before.
    const long first = first_with(shown, stop.waiting);
    ASSERT_GE(first, 0);
    EXPECT_GE(shown[size_t(first)].at - last_byte, 450);
    EXPECT_LE(shown[size_t(first)].at - last_byte, 600);
    for (long i = 0; i < first; ++i) EXPECT_EQ(shown[size_t(i)].text.find(" in "), std::string::npos);
    // The frame wait, counted down to the failure; then the resend
    // requests' wait, counted down to the end (looked at every 4 s).
    expect_counts_down_to(shown, stop.waiting, "asks again", "Error byte 1536", 100);
    const long failed = first_with(shown, "Error byte 1536");
    expect_counts_down_to(std::vector<Shown>(shown.begin() + failed, shown.end()), "Sync", "gives up",
                          "No answer from sender", 400);
    // The texts it stands between stay as they were: "Sync n" at each repeat.
    EXPECT_GE(first_with(shown, "Sync 2", failed), 0);
    EXPECT_EQ(first_with(shown, "Sync 2;", failed), first_with(shown, "Sync 2", failed) + 1);
}

INSTANTIATE_TEST_SUITE_P(Stops, ReceiverWaits,
                         ::testing::Values(Stop{"BetweenFrames", false, "Waiting for block 4"},
                                           Stop{"InsideAFrame", true, "Waiting for more bytes"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
