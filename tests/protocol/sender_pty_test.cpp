// The real pcord sending over a real pty: the test plays the receiver on
// the master, byte by byte as they come.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/common/pty_pair.h"
#include "support/common/receiver_peer_stream.h"

namespace {

using Kind = SenderEvent::Kind;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> contents(size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(31 * i + 7 * (i >> 8));
    return out;
}

// Bytes the slave side has not read yet.
int waiting_input(int slave) {
    int count = 0;
    return ioctl(slave, FIONREAD, &count) == 0 ? count : 0;
}

int32_t now_hundredths() {
    return int32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() / 10);
}

// A receiver on the master side: answers HAIL with "C", collects the data
// frames in order, confirms the file after its EOT and the batch end.
struct PtyReceiver {
    int fd = -1;
    SenderStream stream;
    std::vector<SenderEvent> events;
    // Called for every event first; true when it dealt with the event.
    std::function<bool(PtyReceiver&, const SenderEvent&)> script;
    bool in_file = false;
    bool header_requested = false;  // a real receiver answers one HAIL, then hunts frames
    int32_t block_count = 0;
    int32_t data_block_size = 0;
    std::vector<uint8_t> data;  // blocks taken in order
    int32_t received = 0;
    int files_completed = 0;
    bool batch_ended = false;

    void reply(const std::vector<uint8_t>& bytes) { write_all(fd, bytes); }

    void answer(const SenderEvent& e) {
        switch (e.kind) {
        case Kind::hail:
            if (!header_requested) reply(resend_request(0));
            header_requested = true;
            break;
        case Kind::frame:
            if (!e.check_ok || !e.complement_ok) break;
            if (e.header) {
                FileHeader header;
                header_decode(e.payload.data(), &header);
                in_file = true;
                header_requested = false;
                data_block_size = header.data_block_size;
                block_count = count_blocks(header.file_length, header.data_block_size);
                received = 0;
                data.clear();
            } else if (in_file && e.number == uint8_t((received + 1) & 0xFF)) {
                ++received;
                data.insert(data.end(), e.payload.begin(), e.payload.end());
            }
            break;
        case Kind::eot:
            if (!in_file) {
                reply(completion_ack(0));
                header_requested = false;
                batch_ended = true;
            } else if (received >= block_count) {
                reply(completion_ack(block_count + 1));
                in_file = false;
                ++files_completed;
            }
            break;
        case Kind::recovery_call:
            reply({ReadySignal});
            break;
        default:
            break;
        }
    }

    // Plays the receiver until the child exits or `seconds` pass; returns
    // the exit code, or -1 on time-out (the child is then killed).
    int run(Child& child, double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
                child.pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (fd < 0) {
                usleep(10000);
                continue;
            }
            const auto bytes = read_for(fd, 5, 1);
            for (const auto& e : stream.feed(bytes.data(), bytes.size(), now_hundredths())) {
                events.push_back(e);
                if (!(script && script(*this, e))) answer(e);
            }
        }
        return wait_exit(child, 0);
    }

    std::vector<int> good_numbers() const {
        std::vector<int> out;
        for (const auto& e : events)
            if (e.kind == Kind::frame && !e.header && e.check_ok) out.push_back(e.number);
        return out;
    }
};

class SenderPty : public ::testing::Test {
protected:
    PtyPair pty;
    std::string dir;
    PtyReceiver receiver;

    void SetUp() override {
        pty = pty_open();
        dir = make_temp_dir();
        receiver.fd = pty.master;
    }
    void TearDown() override { pty_close(pty); }

    void make(const std::string& name, size_t size) {
        const auto bytes = contents(size);
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size));
    }
    // pcord in send mode, CRC mode, the port itself fast so the test is.
    Child start(const std::vector<std::string>& files, const std::string& speed = "-B2400") {
        std::vector<std::string> args{"--local", "-L115200", speed, "-P" + pty.slave_path, "S"};
        args.insert(args.end(), files.begin(), files.end());
        ChildOptions options;
        options.cwd = dir;
        options.capture_stdout = false;
        return spawn(pcord_bin(), args, options);
    }
    std::string log() const {
        std::ifstream in(dir + "/pcord.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SenderPty, SendsAFileAndEndsTheBatchWithExitCodeZero) {
    make("f.dat", 3000);
    Child child = start({"f.dat"});
    EXPECT_EQ(receiver.run(child, 20), 0);
    EXPECT_EQ(receiver.files_completed, 1);
    EXPECT_TRUE(receiver.batch_ended);
    EXPECT_EQ(receiver.data, contents(3000));
    EXPECT_EQ(receiver.good_numbers(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(log().rfind("f.dat           2400  pbs     3000 bytes ", 0), 0u) << log();
}

TEST_F(SenderPty, ResendRequestMidFileIsAnsweredByRecoveryAndTheBlockAgain) {
    make("f.dat", 8 * 512);
    bool asked = false;
    bool quiet = true;
    receiver.script = [&](PtyReceiver& r, const SenderEvent& e) {
        if (e.kind == Kind::frame && !e.header && e.number == 3 && !asked) {
            asked = true;
            r.reply(resend_request(3));
            return true;  // as if damaged
        }
        if (e.kind == Kind::recovery_call) {
            // The line stays quiet until the ReadySignal.
            quiet = read_for(r.fd, 30, 1).empty();
            r.reply({ReadySignal});
            return true;
        }
        return false;
    };
    Child child = start({"f.dat"});
    EXPECT_EQ(receiver.run(child, 20), 0);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(receiver.data, contents(8 * 512));
    EXPECT_EQ(receiver.files_completed, 1);
    // After the call, block 3 comes first.
    bool after_call = false;
    for (const auto& e : receiver.events) {
        if (e.kind == Kind::recovery_call) after_call = true;
        if (after_call && e.kind == Kind::frame) {
            EXPECT_EQ(e.number, 3);
            break;
        }
    }
}

TEST_F(SenderPty, MissingFileThenARealOneExitsWithOne) {
    make("real.dat", 100);
    Child child = start({"missing.dat", "real.dat"});
    EXPECT_EQ(receiver.run(child, 20), 1);
    EXPECT_EQ(receiver.files_completed, 1);
    EXPECT_EQ(receiver.data, contents(100));
    EXPECT_TRUE(receiver.batch_ended);
}

TEST_F(SenderPty, HangUpAfterTheLastFileWasConfirmedExitsWithZero) {
    make("f.dat", 1000);
    receiver.script = [&](PtyReceiver& r, const SenderEvent& e) {
        if (e.kind != Kind::eot || !r.in_file) return false;
        r.answer(e);  // the CompletionAck, then the line goes
        // Hang up once pcord has taken the ack in: a hang-up discards unread
        // input, and a carrier already lost fails the file before a waiting
        // ack is read.
        for (int waited = 0; waited < 500 && waiting_input(pty.slave) > 0; ++waited) usleep(10000);
        usleep(500000);
        pty_close(pty);
        r.fd = -1;
        return true;
    };
    Child child = start({"f.dat"});
    // Whether pcord sees the hang-up before or after its 2 s pause depends
    // on timing here (the scripted tests pin down "at once"); either way the
    // run succeeded.
    EXPECT_EQ(receiver.run(child, 20), 0);
}

TEST_F(SenderPty, HangUpMidFileExitsWithOne) {
    make("f.dat", 8 * 512);
    receiver.script = [&](PtyReceiver& r, const SenderEvent& e) {
        if (e.kind != Kind::frame || e.header || e.number != 2) return false;
        pty_close(pty);
        r.fd = -1;
        return true;
    };
    Child child = start({"f.dat"});
    const auto started = Clock::now();
    EXPECT_EQ(receiver.run(child, 20), 1);
    // Acted on at once (not after the 90 s wait), and the file is not logged.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 10.0);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(receiver.files_completed, 0);
}

}  // namespace
