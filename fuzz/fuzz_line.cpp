/*
 * Turns a fuzz input into timed deliveries on the scripted line. The settings from the first byte
 * and the chunks parsed from the rest meet in fuzz_line_open, which resets the shared line and
 * port state before it schedules anything, so it must run ahead of the session under test.
 * fuzz_chunk_append is the inverse of fuzz_chunks, apart from rounding long gaps.
 */
#include "fuzz_line.h"

#include <algorithm>

#include "protocol/transfer_settings.h"
#include "protocol/wire.h"
#include "serial/port.h"
#include "support/scripted/scripted_line.h"

namespace {
constexpr int16_t SPEEDS[4] = {2400, 1200, 9600, 19200};
// Paced bytes go in pieces of at least this many: far fewer deliveries on
// a slow line, each still within a fraction of a second of its time.
constexpr size_t PIECE_MIN = 32;
}  // namespace

FuzzLine fuzz_line_settings(uint8_t first_byte) {
    FuzzLine line;
    line.line_speed = SPEEDS[first_byte & 3];
    line.at_once = (first_byte & 4) != 0;
    line.hang_up = (first_byte & 8) != 0;
    line.own_bits = uint8_t(first_byte >> 4);
    return line;
}

std::vector<FuzzChunk> fuzz_chunks(const uint8_t* data, size_t size) {
    std::vector<FuzzChunk> chunks;
    size_t at = 0;
    while (at < size) {
        FuzzChunk chunk;
        const uint8_t gap = data[at++];
        // 127 gives 127 hundredths, 128 gives 50 and 255 gives 6400.
        chunk.gap = gap < 128 ? gap : (gap - 127) * 50;
        size_t length = 0;
        // A lone length byte at the end of the input counts as the low one; the clamp below then
        // makes the chunk empty.
        for (int i = 0; i < 2 && at < size; ++i) length = length << 8 | data[at++];
        length = std::min(length, size - at);
        chunk.bytes.assign(data + at, data + at + length);
        at += length;
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

int32_t fuzz_line_open(const FuzzLine& line, const std::vector<FuzzChunk>& chunks, bool paced_output) {
    scripted_reset();
    com_port = AsyncPort{};
    exit_status = 0;
    line_speed = line.line_speed;
    port_set_buffers(&com_port, RX_RING_SIZE, line_speed <= 2400 ? TX_RING_CRC : TX_RING_ARQ);
    port_open(&com_port, "scripted", 0, 0);
    ScriptedLine& scripted = scripted_line();
    const int32_t cps = line.line_speed / 10;
    scripted.cps = paced_output ? cps : 0;

    int32_t at = 0;  // hundredths from now
    for (const FuzzChunk& chunk : chunks) {
        at += chunk.gap;
        // An empty chunk delivers nothing but still moves the time on by its gap.
        if (line.at_once || chunk.bytes.empty()) {
            scripted.deliver_after(at, chunk.bytes);
            continue;
        }
        const size_t piece = std::max<size_t>(PIECE_MIN, size_t(cps / 100 + 1));
        for (size_t from = 0; from < chunk.bytes.size(); from += piece) {
            // Counting from the chunk's start keeps rounding from adding up: at 240 bytes/s, 32
            // bytes arrive after 13 hundredths and 64 after 26.
            const size_t to = std::min(chunk.bytes.size(), from + piece);
            // Each piece arrives when its last byte would have.
            const int32_t when = at + int32_t(int64_t(to) * 100 / cps);
            scripted.deliver_after(
                when, std::vector<uint8_t>(chunk.bytes.begin() + long(from), chunk.bytes.begin() + long(to)));
        }
        at += int32_t(int64_t(chunk.bytes.size()) * 100 / cps);
    }
    if (line.hang_up) scripted.hangup_at = fake_clock_now() + at + 100;
    return fake_clock_now() + at;
}

void fuzz_chunk_append(std::vector<uint8_t>& input, int32_t gap, const std::vector<uint8_t>& bytes) {
    uint8_t gap_byte = 0;
    if (gap < 128) {
        gap_byte = uint8_t(gap);
    } else {
        // Rounds up to the next half second: 130 becomes byte 130, read back as 150.
        gap_byte = uint8_t(std::min<int32_t>(255, 127 + (gap + 49) / 50));
    }
    input.push_back(gap_byte);
    // Two length bytes limit a chunk to 65535 bytes.
    input.push_back(uint8_t(bytes.size() >> 8));
    input.push_back(uint8_t(bytes.size() & 0xFF));
    input.insert(input.end(), bytes.begin(), bytes.end());
}
