/*
 * Runs the port setup and the send and receive sessions against a scripted line and a fake clock,
 * so that waits can be checked as exact counts in hundredths of a second. The settings are globals
 * shared with the sessions. A test first opens the port, then sets up the line's peer, carrier or
 * hang-up, and then runs a session. A peer callback watches what has been sent and queues the
 * replies.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include "protocol/wire.h"
#include "session/settings.h"
#include "session/shutdown.h"
#include "support/scripted/scripted_line.h"

namespace {

// Zeroes port_rate so that `speed` alone decides the line rate. port_local is left as it was, so a
// test that changes it must put it back.
void open_line(int16_t speed) {
    scripted_reset();
    line_speed = speed;
    port_rate = 0;
    exit_status = 0;
    port_path = "/scripted";
    open_com_port();
}

// Sets the globals itself because open_line() would zero port_rate. The first half keeps the small
// ring and no ARQ at 2400 although the line runs at 19200.
TEST(OpenComPort, PortRateSetsTheLineRateWhileTheSpeedSetsRingAndMode) {
    scripted_reset();
    line_speed = 2400;
    port_rate = 19200;
    open_com_port();
    EXPECT_EQ(scripted_line().bits_per_second, 19200);
    EXPECT_EQ(scripted_line().tx_size, 4096);
    EXPECT_EQ(scripted_line().rx_size, 2048);
    EXPECT_FALSE(arq_mode());

    scripted_reset();
    line_speed = 4800;
    port_rate = 0;
    open_com_port();
    EXPECT_EQ(scripted_line().bits_per_second, 4800);
    EXPECT_EQ(scripted_line().tx_size, 17000);
    EXPECT_TRUE(arq_mode());
}

TEST(SendSession, EmptyListPausesTwoSecondsThenEndsTheBatchOnAck) {
    open_line(2400);
    const int32_t start = fake_clock_now();
    int32_t batch_end_at = -1;
    scripted_line().peer = [&](ScriptedLine& line) {
        if (batch_end_at < 0 && line.sent.size() >= 2) {
            batch_end_at = fake_clock_now();
            // The ResendRequest must not end the wait. The ACK comes 10 ticks later, well before a
            // repeat is due at 300, so HAIL and EOT are sent just once.
            line.deliver({RESEND, 0x00, 0xFF});
            line.deliver_after(10, {ACK, 0x00, 0xFF});
        }
    };
    EXPECT_EQ(run_send_session({}), 0);
    EXPECT_EQ(batch_end_at - start, 200);
    const std::vector<uint8_t> expected = {HAIL, EOT};
    EXPECT_EQ(scripted_line().sent, expected);
}

TEST(SendSession, BatchEndRepeatsEveryThreeSecondsAndIgnoresOtherBytes) {
    open_line(19200);
    int rounds = 0;
    scripted_line().peer = [&](ScriptedLine& line) {
        // A batch end is two bytes, HAIL and EOT, so half the count sent is the number of rounds.
        const int now_rounds = int(line.sent.size() / 2);
        if (now_rounds == rounds) return;
        rounds = now_rounds;
        if (rounds < 3)
            line.deliver({RESEND, 0x00, 0xFF, 0x15, EOT});  // anything but ACK
        else
            line.deliver({ACK, 0x00, 0xFF});
    };
    const int32_t start = fake_clock_now();
    EXPECT_EQ(run_send_session({}), 0);
    EXPECT_EQ(rounds, 3);
    // The opening pause, then two repeats: batch ends at 200, 500 and 800, the last answered at
    // once.
    EXPECT_EQ(fake_clock_now() - start, 200 + 2 * 300);
}

// The last file's CompletionAck again (the answer to a repeated EOT, or to
// a batch end whose HAIL was damaged) is no answer to the batch end.
TEST(SendSession, BatchEndIsNotAnsweredByAFilesCompletionAck) {
    open_line(2400);
    int rounds = 0;
    scripted_line().peer = [&](ScriptedLine& line) {
        const int now_rounds = int(line.sent.size() / 2);
        if (now_rounds == rounds) return;
        rounds = now_rounds;
        // Well formed (0xFF - 0x05 = 0xFA) but numbered 5; the batch end needs number 0.
        if (rounds == 1)
            line.deliver({ACK, 0x05, 0xFA});
        else
            line.deliver({RESEND, 0x00, 0xFF, ACK, 0x00, 0xFF});
    };
    EXPECT_EQ(run_send_session({}), 0);
    EXPECT_EQ(rounds, 2);
}

TEST(SendSession, BatchEndStopsWhenTheCarrierIsLost) {
    open_line(2400);
    scripted_line().hangup_at = fake_clock_now() + 1000;
    EXPECT_EQ(run_send_session({}), 0);
    // Batch ends fall at 200, 500 and 800, before the hang-up at 1000: three rounds of two bytes.
    EXPECT_GE(scripted_line().sent.size(), 2u * 3);
}

TEST(ReceiveSession, StartedWithoutCarrierEndsWithOne) {
    open_line(2400);
    scripted_line().carrier = false;
    EXPECT_EQ(run_receive_session(), 1);
}

// A run that ends at once for want of a carrier says why on its way out;
// with --local the carrier is not DCD, and the advice would be wrong.
TEST(Sessions, ALineWithoutCarrierAtTheStartIsExplainedOnTheWayOut) {
    struct Case {
        bool receiving;
        bool carrier;
        bool local;
        bool explained;
    };
    const std::string note = "pcord: no carrier on the line; a three-wire line needs --local\n";
    for (const Case c :
         {Case{true, false, false, true}, Case{false, false, false, true}, Case{true, true, false, false},
          Case{false, false, true, false}, Case{true, false, true, false}}) {
        // The pending note outlives a run, so one left by the previous case would spoil this one.
        end_process_note(nullptr);
        port_local = c.local;
        open_line(2400);
        scripted_line().carrier = c.carrier;
        // The carrier drops after the port was opened, so the status held in com_port is cleared
        // to match.
        if (!c.carrier) com_port.modem_status = 0;
        if (c.receiving) {
            if (c.carrier) {
                // The sender's batch end at once: the run ends normally.
                scripted_line().deliver({HAIL, EOT});
            }
            run_receive_session();
        } else {
            run_send_session({});
        }
        const char* pending = end_process_pending_note();
        EXPECT_EQ(pending != nullptr && pending == note, c.explained)
            << "receiving " << c.receiving << " carrier " << c.carrier << " local " << c.local;
    }
    port_local = false;
    end_process_note(nullptr);
}

}  // namespace
