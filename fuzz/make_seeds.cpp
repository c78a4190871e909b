// Writes the seed corpus of both fuzzers (fuzz/corpus/<target>/<name>) from
// frames built by the real header encoder and block check: what a sender or
// a receiver puts on the line in a clean transfer, at the end of a batch,
// in a resync and in the other turns of the protocol. Run by
// `tools/fuzz.sh --seeds`.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_line.h"
#include "protocol/wire.h"
#include "support/common/receiver_peer_stream.h"
#include "support/common/sender_peer_frames.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Settings byte: line speed index, delivered at once, hang-up, own bits.
uint8_t settings(int speed_index, bool at_once = false, bool hang_up = false, int own = 0) {
    return uint8_t(speed_index | (at_once ? 4 : 0) | (hang_up ? 8 : 0) | own << 4);
}
constexpr int CRC_2400 = 0, ARQ_9600 = 2, ARQ_19200 = 3;

Bytes pattern(size_t length, uint32_t seed) {
    Bytes bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes recovery_call() { return Bytes(std::begin(RecoveryCall), std::end(RecoveryCall)); }
Bytes batch_end() { return {BatchEnd[0], BatchEnd[1]}; }

// A file as a sender sends it, with the block size it chooses (0: as a
// real sender in the mode would).
struct Sent {
    FileHeader header;
    Bytes data;
    int32_t block = 0;
    int32_t blocks() const { return count_blocks(header.file_length, block); }
    Bytes transmission(int32_t n) const {
        if (n == 0) return header_frame(header);
        const int32_t offset = (n - 1) * block;
        const int32_t length = std::min<int32_t>(block, int32_t(data.size()) - offset);
        Bytes out;
        if (length < block) out = size_notice_bytes(length);
        const Bytes frame = frame_bytes(n, data.data() + offset, size_t(length));
        out.insert(out.end(), frame.begin(), frame.end());
        return out;
    }
    Bytes all_from(int32_t n) const {
        Bytes out;
        for (int32_t i = n; i <= blocks(); ++i) {
            const Bytes t = transmission(i);
            out.insert(out.end(), t.begin(), t.end());
        }
        return out;
    }
};

Sent file_of(const char* name, Bytes data, bool arq, int32_t block = 0) {
    PeerFile peer{name, data, uint16_t((2024 - 1980) << 9 | 2 << 5 | 29), uint16_t(13 << 11 | 37 << 5 | 21)};
    Sent sent;
    sent.header = peer_header(peer, arq);
    if (block > 0) sent.header.data_block_size = uint16_t(block);
    sent.block = sent.header.data_block_size;
    sent.data = std::move(data);
    return sent;
}

void write_seed(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A receiver seed: the settings byte, then (gap, bytes) chunks.
struct Seed {
    Bytes input;
    explicit Seed(uint8_t first) { input.push_back(first); }
    Seed& then(int32_t gap, const Bytes& bytes) {
        fuzz_chunk_append(input, gap, bytes);
        return *this;
    }
    // A whole clean file: HAIL, header, frames, EOT.
    Seed& file(const Sent& sent) { return then(10, {HAIL}).then(5, cat({sent.all_from(0), {EOT}})); }
    Seed& end() { return then(200, batch_end()); }
};

void receiver_seeds(const fs::path& dir) {
    const Sent small = file_of("SMALL.TXT", pattern(600, 1), false);
    const Sent crc = file_of("CRC.BIN", pattern(2100, 2), false);              // 4 x 512 and 52 behind a SizeNotice
    const Sent tiny_blocks = file_of("TINY.BIN", pattern(200, 3), false, 48);  // 4 x 48 and 8
    const Sent empty = file_of("EMPTY.DAT", {}, false);
    const Sent arq = file_of("ARQ.BIN", pattern(3000, 4), true);

    write_seed(dir, "clean_file", Seed(settings(CRC_2400)).file(small).end().input);
    write_seed(dir, "clean_blocks_and_size_notice", Seed(settings(CRC_2400)).file(crc).end().input);
    write_seed(dir, "clean_small_blocks_two_files", Seed(settings(CRC_2400)).file(tiny_blocks).file(empty).end().input);
    write_seed(dir, "clean_arq_at_once", Seed(settings(ARQ_19200, true)).file(arq).end().input);
    write_seed(dir, "batch_end", Seed(settings(CRC_2400)).then(10, batch_end()).input);

    // Resync: frame 2 damaged; the receiver asks for it again, the sender's
    // RecoveryCall comes behind a stray byte, then block 2 onwards again.
    {
        Bytes bad = tiny_blocks.transmission(2);
        bad.back() ^= 0x40;
        Seed seed(settings(CRC_2400));
        seed.then(10, {HAIL})
            .then(5, cat({tiny_blocks.transmission(0), tiny_blocks.transmission(1), bad, tiny_blocks.transmission(3)}));
        seed.then(150, cat({{EOT}, recovery_call()})).then(50, cat({tiny_blocks.all_from(2), {EOT}})).end();
        write_seed(dir, "resync_damaged_frame", seed.input);
    }
    // Resync for the block after the last: the EOT was lost; the sender
    // answers with EOT ahead of its RecoveryCall.
    {
        Seed seed(settings(CRC_2400));
        seed.then(10, {HAIL}).then(5, small.all_from(0));
        seed.then(2500, {}).then(20, cat({{EOT}, recovery_call()})).end();
        write_seed(dir, "resync_lost_eot", seed.input);
    }
    // A header first damaged, then sent again after the recovery.
    {
        Bytes bad = tiny_blocks.transmission(0);
        bad[10] ^= 0x01;
        Seed seed(settings(CRC_2400));
        seed.then(10, {HAIL}).then(5, cat({bad, tiny_blocks.transmission(1)}));
        seed.then(100, recovery_call()).then(50, cat({tiny_blocks.all_from(0), {EOT}})).end();
        write_seed(dir, "resync_header", seed.input);
    }
    // Frames of other blocks and stray bytes between good ones, a repeated
    // header that starts the file over.
    {
        Seed seed(settings(CRC_2400));
        seed.then(10, {'x', HAIL});
        seed.then(5, cat({tiny_blocks.transmission(0),
                          tiny_blocks.transmission(3),
                          {SOH, 2, 0},
                          tiny_blocks.transmission(1),
                          tiny_blocks.transmission(1),
                          {STX, ENQ},
                          tiny_blocks.transmission(0),
                          tiny_blocks.all_from(1),
                          {EOT}}));
        write_seed(dir, "strays_and_repeats", seed.end().input);
    }
    // The line hangs up in the middle of a file.
    write_seed(dir, "hang_up_mid_file",
               Seed(settings(CRC_2400, false, true))
                   .then(10, {HAIL})
                   .then(5, cat({crc.transmission(0), crc.transmission(1)}))
                   .input);
    // Names the receiver must change: reserved, with control bytes, with a
    // directory part.
    {
        Seed seed(settings(ARQ_9600, true));
        for (const char* name : {"pcord.log", "-TMP.$$$", "a\x01\x1b[2J", "../../UP.TXT"}) {
            Sent named = file_of(name, pattern(30, 5), true);
            seed.file(named);
        }
        write_seed(dir, "names", seed.end().input);
    }
}

// A sender seed: settings, file sizes (CRC_SIZES / ARQ_SIZES indexes) or direct-mode
// bytes, then (gap, bytes) chunks of what the receiver sends.
Bytes sender_seed(uint8_t first, uint8_t second, uint8_t third,
                  std::initializer_list<std::pair<int32_t, Bytes>> chunks) {
    Bytes input{first, second, third};
    for (const auto& [gap, bytes] : chunks) fuzz_chunk_append(input, gap, bytes);
    return input;
}

void sender_seeds(const fs::path& dir) {
    // Sizes: 2 = 100 bytes (one block), 9 = 2600 (6 blocks of 512 in
    // "CRC"); in "ARQ" 7 = 16385 (two blocks).
    write_seed(dir, "clean_file",
               sender_seed(settings(CRC_2400), 2, 0, {{10, resend_request(0)}, {120, completion_ack(2)}}));
    write_seed(
        dir, "clean_two_files",
        sender_seed(
            settings(CRC_2400), 2 | 9 << 4, 0,
            {{10, resend_request(0)}, {120, completion_ack(2)}, {20, resend_request(0)}, {1200, completion_ack(7)}}));
    write_seed(
        dir, "resend_mid_file",
        sender_seed(settings(CRC_2400), 9, 0,
                    {{10, resend_request(0)}, {300, resend_request(2)}, {50, {SOH}}, {1200, completion_ack(7)}}));
    write_seed(dir, "resend_after_stray",
               sender_seed(settings(CRC_2400), 9, 0,
                           {{10, resend_request(0)},
                            {300, cat({{EOT}, resend_request(1), resend_request(1)})},
                            {50, {SOH}},
                            {1300, completion_ack(7)}}));
    write_seed(dir, "resend_block_after_last",
               sender_seed(settings(CRC_2400), 2, 0,
                           {{10, resend_request(0)}, {200, resend_request(2)}, {20, {SOH}}, {20, completion_ack(2)}}));
    {
        Bytes abort;
        for (int i = 0; i < ABORT_PAIRS; ++i) abort.insert(abort.end(), {ENQ, CAN});
        write_seed(dir, "abort_signal", sender_seed(settings(CRC_2400), 9, 0, {{10, resend_request(0)}, {200, abort}}));
    }
    write_seed(
        dir, "arq_two_blocks",
        sender_seed(settings(ARQ_19200), 7, 0,
                    {{10, resend_request(0)}, {500, resend_request(2)}, {30, {SOH}}, {1000, completion_ack(3)}}));
    write_seed(dir, "silent_after_answer", sender_seed(settings(CRC_2400), 2 | 2 << 4, 0, {{10, resend_request(0)}}));
    write_seed(dir, "hang_up", sender_seed(settings(CRC_2400, false, true), 9, 0, {{10, resend_request(0)}}));
    // process_replies alone from block 300 (75 x 4) of 305, then from 0.
    write_seed(dir, "direct_replies",
               sender_seed(settings(CRC_2400, true, false, 1), 75, 5,
                           {{0, cat({{'x'}, completion_ack(301), resend_request(40)})},
                            {20, {SOH}},
                            {50, cat({{RESEND, 0x01}, {SOH}})}}));
    write_seed(dir, "direct_from_zero",
               sender_seed(settings(CRC_2400, true, false, 1), 0, 3,
                           {{0, resend_request(0)}, {10, {RESEND, 0x00, 0xFF, SOH}}}));
}

// The telnet line (telnet_line_fuzz.cpp): the first byte picks the case
// (bit 0 the com-port option, bit 1 the negotiation at the open).
void telnet_line_seeds(const fs::path& dir) {
    constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254, NOP = 241;
    const Bytes agree = {IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3};
    const Bytes modem_state = {IAC, SB, 44, 107, 0xB0, IAC, SE};
    const Bytes signature = {IAC, SB, 44, 100, IAC, SE};
    const auto repeat = [](const Bytes& unit, int times) {
        Bytes out;
        for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
        return out;
    };
    write_seed(
        dir, "open_com_port",
        cat({{0x03}, agree, {IAC, DO, 44}, modem_state, {IAC, SB, 44, 101, 0, 0, 75, 0, IAC, SE}, {'d', IAC, IAC}}));
    write_seed(dir, "open_plain", cat({{0x02}, agree, {IAC, DONT, 44}, {'d', 'a', 't', 'a'}}));
    write_seed(dir, "open_data_first", cat({{0x02}, Bytes(3000, 'x'), agree, {IAC, DONT, 44}}));
    write_seed(dir, "open_refused", {0x02, IAC, WONT, 0, IAC, DONT, 0});
    write_seed(dir, "open_answers_then_ends", {0x06, IAC, WILL, 0, IAC, DO, 99});
    write_seed(dir, "line_signature_flood", cat({{0x01}, repeat(signature, 400), {'a', IAC, IAC, 'b'}}));
    write_seed(dir, "line_endless_subnegotiation", cat({{0x00, IAC, SB, 99}, Bytes(3000, 'x')}));
    write_seed(dir, "line_nops_among_data", cat({{0x04}, repeat({IAC, NOP, 'n', 13, 0}, 300)}));
    write_seed(dir, "line_binary_dropped_and_back",
               cat({{0x08, 'a', 13, 0, IAC, DONT, 0, IAC, WONT, 0, 'b', 13, 0, 13, 10, IAC, DO, 0, IAC, WILL, 0, 'c'},
                    repeat({IAC, DO, 77}, 200)}));
    write_seed(dir, "line_com_port_answers",
               cat({{0x09},
                    {IAC, SB, 44, 101, 0, 0, 75, 0, IAC, SE},
                    modem_state,
                    {IAC, SB, 44, 111, 0x80, IAC, SE, IAC, SB, 44, 107, 0x30, IAC, SE},
                    signature,
                    {IAC, SB, 44, 100, 's', 'e', 'r', 'v', IAC, IAC, IAC, SE},
                    {'z', IAC, SB, 44, 112, IAC, SE}}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    receiver_seeds(root / "receiver");
    sender_seeds(root / "sender_replies");
    telnet_line_seeds(root / "telnet_line");
    return 0;
}
