// The damage table: one transmission of a header frame, a full data frame,
// a short last frame and a SizeNotice, cut at every length and with every
// single bit flipped, one run of a whole receive session per case. Each
// damaged transmission must never be accepted, must be asked for again, and
// the file must then arrive intact, logged once, with exit code 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "session/session.h"
#include "session/settings.h"
#include "support/common/test_data.h"
#include "support/scripted/scripted_fixtures.h"
#include "support/scripted/scripted_line.h"
#include "support/scripted/sender_peer.h"

namespace fs = std::filesystem;

namespace {

// 2100 bytes in "CRC" mode: a header, four 512-byte blocks and a last block
// of 52 bytes behind its SizeNotice.
constexpr int32_t FILE_LENGTH = 2100;
constexpr int32_t DATA_BLOCK = 2;
constexpr int32_t LAST_BLOCK = 5;
constexpr size_t NOTICE_LENGTH = 5;

enum class Part { header_frame, data_frame, last_frame, size_notice };
enum class Damage { cut, flip };

const char* part_name(Part part) {
    switch (part) {
    case Part::header_frame:
        return "header frame";
    case Part::data_frame:
        return "data frame";
    case Part::last_frame:
        return "short last frame";
    case Part::size_notice:
        return "SizeNotice";
    }
    return "?";
}

int32_t block_of(Part part) {
    switch (part) {
    case Part::header_frame:
        return 0;
    case Part::data_frame:
        return DATA_BLOCK;
    default:
        return LAST_BLOCK;
    }
}

const PeerFile& the_file() {
    static const PeerFile file{"DAMAGE.BIN", pattern(FILE_LENGTH, 27), date_of(2001, 2, 3), 0};
    return file;
}

// Where the part lies in its block's transmission (a SizeNotice, then the
// frame, for the last block).
struct Span {
    size_t from;
    size_t length;
};

Span span_of(Part part) {
    const size_t whole = peer_transmission(the_file(), false, block_of(part)).size();
    switch (part) {
    case Part::size_notice:
        return {0, NOTICE_LENGTH};
    case Part::last_frame:
        return {NOTICE_LENGTH, whole - NOTICE_LENGTH};
    default:
        return {0, whole};
    }
}

struct Case {
    Part part;
    Damage damage;
    size_t index;  // the cut length, or the bit flipped (byte * 8 + bit)
};

std::string describe(const Case& c) {
    char text[96];
    if (c.damage == Damage::cut)
        std::snprintf(text, sizeof text, "%s cut to %zu bytes", part_name(c.part), c.index);
    else
        std::snprintf(text, sizeof text, "%s with bit %zu of byte %zu flipped", part_name(c.part), c.index % 8,
                      c.index / 8);
    return text;
}

void apply(const Case& c, std::vector<uint8_t>& bytes) {
    const Span span = span_of(c.part);
    if (c.damage == Damage::cut) {
        bytes.erase(bytes.begin() + long(span.from + c.index), bytes.begin() + long(span.from + span.length));
    } else {
        bytes[span.from + c.index / 8] ^= uint8_t(1u << (c.index % 8));
    }
}

std::vector<Case> cases_of(Part part, Damage damage) {
    const size_t length = span_of(part).length;
    std::vector<Case> cases;
    const size_t count = damage == Damage::cut ? length : length * 8;
    for (size_t i = 0; i < count; ++i) cases.push_back({part, damage, i});
    return cases;
}

// The receiving fixture, made afresh for every case.
class DamageTable : public ReceivingTest {
protected:
    // One receive session with the first transmission of the case's block
    // damaged; every failed expectation names the case.
    void run_case(const Case& c) {
        SCOPED_TRACE(describe(c));
        TearDown();
        peer = SenderPeer{};
        SetUp();

        const int32_t block = block_of(c.part);
        peer.files = {the_file()};
        peer.mangle = [&](int32_t b, int attempt, std::vector<uint8_t>& bytes) {
            if (b == block && attempt == 0) apply(c, bytes);
        };
        // What the receiver had written when it asked for the block again:
        // exactly the blocks before it, so the damaged one was not taken.
        long written_at_request = -2;
        peer.on_visit = [&](SenderPeer& p, ScriptedLine&) {
            if (p.resend_requests.size() < 2 || written_at_request != -2) return;
            std::error_code missing;
            const auto size = fs::file_size(dir / the_file().name, missing);
            written_at_request = missing ? -1 : long(size);
        };
        sender_peer_attach(peer);

        EXPECT_EQ(run_receive_session(), 0);

        EXPECT_EQ(peer.resend_requests, (std::vector<int>{0, block, 0}));
        EXPECT_EQ(written_at_request, block == 0 ? -1 : long(block - 1) * 512);
        EXPECT_TRUE(read_file(dir / the_file().name) == the_file().data);
        const auto lines = read_lines(dir / "pcord.log");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(log_prefix(the_file().name, 2400, FILE_LENGTH), 0), 0u) << lines[0];
        EXPECT_TRUE(peer.batch_acknowledged);
    }

    void run_table(Part part, Damage damage) {
        for (const Case& c : cases_of(part, damage)) run_case(c);
    }
};

}  // namespace

TEST_F(DamageTable, HeaderFrameCut) { run_table(Part::header_frame, Damage::cut); }
TEST_F(DamageTable, HeaderFrameBitFlipped) { run_table(Part::header_frame, Damage::flip); }
TEST_F(DamageTable, DataFrameCut) { run_table(Part::data_frame, Damage::cut); }
TEST_F(DamageTable, DataFrameBitFlipped) { run_table(Part::data_frame, Damage::flip); }
TEST_F(DamageTable, ShortLastFrameCut) { run_table(Part::last_frame, Damage::cut); }
TEST_F(DamageTable, ShortLastFrameBitFlipped) { run_table(Part::last_frame, Damage::flip); }
TEST_F(DamageTable, SizeNoticeCut) { run_table(Part::size_notice, Damage::cut); }
TEST_F(DamageTable, SizeNoticeBitFlipped) { run_table(Part::size_notice, Damage::flip); }
