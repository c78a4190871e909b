// The sender's reply handling fed through the scripted line: the input
// (fuzz_line.h) is what a receiver puts on the line. Two more bytes follow
// the first: in "file" mode (bit 4 of the first byte clear) the sizes of
// the files sent by send_file (low and high half of the second byte, from
// CRC_SIZES or ARQ_SIZES; a high half of 0 sends one file only); in "direct" mode
// process_replies runs alone from the block of the second byte (x 4), with
// the third byte (mod 16) more blocks after it, on every chunk as it comes.
// Checked all along (at every wait and every byte sent) and at the end:
//   - next_block stays in 0..block_count + 1 and done_mark in
//     -1..block_count + 1; in direct mode next_block never moves forward;
//   - a file is confirmed only when a CompletionAck for the block after its
//     last came;
//   - send_file ends, on the scripted clock, within 5 minutes and the
//     file's line time of the receiver's last byte;
//   - nothing outside the fuzzers' directory is touched.
// PCORD_FUZZ_VERBOSE=1 prints what each run came to.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_dir.h"
#include "fuzz_line.h"
#include "protocol/block_state.h"
#include "protocol/sender.h"
#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "screen/screen.h"
#include "serial/port.h"
#include "support/scripted/scripted_line.h"

namespace {

// File sizes by mode ("CRC" up to 2400 bit/s, "ARQ" above): one block, the
// block size and either side of it, several blocks with a short last one.
// "CRC" stays small: every byte there costs the scripted line a step.
constexpr int32_t CRC_SIZES[16] = {0, 1, 100, 511, 512, 513, 1500, 2048, 2049, 2600, 3000, 4096, 5000, 1025, 300, 47};
constexpr int32_t ARQ_SIZES[16] = {0,     1,     100,   2048,  3000, 16383, 16384, 16385,
                                   20000, 32768, 32769, 40000, 500,  1000,  8000,  12000};

int32_t file_size_of(int index) { return (arq_mode() ? ARQ_SIZES : CRC_SIZES)[index & 15]; }
constexpr int32_t END_LIMIT = 30000;  // hundredths after the last byte, besides the line time

[[noreturn]] void violated(const std::string& what) {
    std::fprintf(stderr, "sender invariant violated: %s (next_block %d, done_mark %d)\n", what.c_str(), int(next_block),
                 int(done_mark));
    std::fflush(stderr);
    std::abort();
}

// What the checks hold to at the moment.
int32_t block_count = 0;
int32_t highest_next = 0;  // direct mode: next_block may only go down from here
bool direct = false;
int32_t end_by = 0;  // clock reading by which the run must have ended
bool verbose = false;
std::string results;  // for the verbose report

const char* sent_name(Sent sent) {
    switch (sent) {
    case Sent::confirmed:
        return "confirmed";
    case Sent::skipped:
        return "skipped";
    case Sent::failed:
        return "failed";
    case Sent::carrier_lost:
        return "carrier_lost";
    case Sent::receiver_gone:
        return "receiver_gone";
    case Sent::receiver_quit:
        return "receiver_quit";
    }
    return "?";
}

// RecoveryCalls among the bytes the sender put on the line.
int recovery_calls() {
    const auto& sent = scripted_line().sent;
    int calls = 0;
    for (size_t i = 0; i + 2 < sent.size(); ++i)
        if (sent[i] == RecoveryCall[0] && sent[i + 1] == RecoveryCall[1] && sent[i + 2] == RecoveryCall[2]) ++calls;
    return calls;
}

int32_t since(int32_t now, int32_t then) { return int32_t(uint32_t(now) - uint32_t(then)); }

void check_state(const char* where) {
    if (next_block < 0 || next_block > block_count + 1) violated(std::string("next_block out of range ") + where);
    if (done_mark < -1 || done_mark > block_count + 1) violated(std::string("done_mark out of range ") + where);
    if (direct && next_block > highest_next) violated(std::string("next_block moved forward ") + where);
    if (since(fake_clock_now(), end_by) > 0)
        violated(std::string("still sending long after the receiver's last byte ") + where);
}

// The receiver's bytes hold ACK, n, complement for the block after the last.
bool completion_among(const std::vector<FuzzChunk>& chunks, int32_t blocks) {
    std::vector<uint8_t> all;
    for (const auto& chunk : chunks) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
    const uint8_t n = uint8_t((blocks + 1) & 0xFF);
    for (size_t i = 0; i + 2 < all.size(); ++i)
        if (all[i] == ACK && all[i + 1] == n && all[i + 2] == uint8_t(0xFF - n)) return true;
    return false;
}

void write_file(const char* name, int32_t size) {
    std::vector<char> bytes(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) bytes[size_t(i)] = char(i * 7 + i / 256);
    std::ofstream(name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

void run_files(const FuzzLine& line, uint8_t sizes, const std::vector<FuzzChunk>& chunks, int32_t last_byte_at) {
    write_file("ONE.BIN", file_size_of(sizes & 15));
    write_file("TWO.BIN", file_size_of(sizes >> 4));
    const char* names[2] = {"ONE.BIN", "TWO.BIN"};
    const int files = (sizes >> 4) == 0 ? 1 : 2;
    SendRun run;
    int32_t line_time = 0;
    for (int i = 0; i < files; ++i) {
        const int32_t size = file_size_of(i == 0 ? sizes & 15 : sizes >> 4);
        line_time += int32_t(int64_t(size) * 1000 / line.line_speed) * 2;  // hundredths, sent twice over at most
    }
    end_by = last_byte_at + END_LIMIT + line_time;
    for (int i = 0; i < files; ++i) {
        const int32_t size = file_size_of(i == 0 ? sizes & 15 : sizes >> 4);
        block_count = count_blocks(size, fit_block_size(size, arq_mode()));
        next_block = 0;
        done_mark = -1;
        const Sent sent = send_file(names[i], names[i], run);
        check_state("after send_file");
        if (verbose) results += std::string(sent_name(sent)) + "(" + std::to_string(size) + ") ";
        if (sent == Sent::confirmed && !completion_among(chunks, block_count))
            violated("confirmed without a CompletionAck");
        if (sent != Sent::confirmed && sent != Sent::failed && sent != Sent::skipped) break;
        if (sent != Sent::confirmed && exit_status != 1) violated("a file not confirmed left exit_status 0");
    }
}

void run_direct(uint8_t from, uint8_t more, int32_t last_byte_at) {
    next_block = int32_t(from) * 4;
    block_count = next_block - 1 + (more & 15);
    if (block_count < 0) block_count = 0;
    done_mark = next_block - 1;
    highest_next = next_block;
    end_by = last_byte_at + END_LIMIT;
    for (;;) {
        process_replies(block_count);
        check_state("after process_replies");
        if (verbose) results += std::to_string(next_block) + "/" + std::to_string(done_mark) + " ";
        highest_next = next_block;
        const auto& scheduled = scripted_line().scheduled;
        if (scheduled.empty() && port_rx_count(&com_port) == 0) break;
        // Asleep until the next chunk is due (an empty one brings no byte).
        if (!scheduled.empty())
            port_wait(&com_port, std::max<int32_t>(1, since(scheduled.front().at, fake_clock_now())), PORT_WAIT_RX);
    }
}

}  // namespace

extern "C" {

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    verbose = std::getenv("PCORD_FUZZ_VERBOSE") != nullptr;
    screen_init_columns(80);
    fuzz_dir_create(argc, argv);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const FuzzLine line = fuzz_line_settings(data[0]);
    const std::vector<FuzzChunk> chunks = fuzz_chunks(data + 3, size - 3);
    fuzz_dir_enter();
    const int32_t last_byte_at = fuzz_line_open(line, chunks, true);
    direct = (line.own_bits & 1) != 0;
    replies_reset();
    block_count = 0;
    next_block = 0;
    done_mark = -1;
    end_by = last_byte_at + END_LIMIT;
    scripted_line().peer = [](ScriptedLine&) { check_state("while running"); };
    results.clear();

    if (direct) {
        run_direct(data[1], data[2], last_byte_at);
    } else {
        run_files(line, data[1], chunks, last_byte_at);
    }

    scripted_line().peer = nullptr;
    if (verbose)
        std::fprintf(stderr, "%s: %s| %d RecoveryCalls, %zu bytes sent, exit %d\n", direct ? "direct" : "files",
                     results.c_str(), recovery_calls(), scripted_line().sent.size(), exit_status);
    const std::string problem = fuzz_dir_check_and_leave();
    if (!problem.empty()) violated(problem);
    return 0;
}

}  // extern "C"
