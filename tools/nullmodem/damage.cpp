/*
 * Follows one direction of the byte stream and flips the top bit in the last byte of chosen
 * protocol units. damage_mask takes the bytes in turn: between_units picks the unit a byte starts,
 * inside_unit follows it to its end, and end_unit counts it and compares the count with the
 * targets. All progress lives in DamageState, so damage_init must run first and no byte may be
 * left out. Bytes are passed on as they come, so a unit is settled only at its last byte.
 */
#include "damage.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"

namespace {

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ENQ = 0x05, ACK = 0x06, CAN = 0x18, RESEND = 0x43, HAIL = 0xAE;
constexpr uint8_t FLIP = 0x80;
constexpr int UNIT_COUNT = 11;

struct UnitName {
    Unit unit;
    const char* name;
    int direction;
};

// Rows must stand in the order of the Unit enum, because entry() uses the enum value as an index.
const UnitName names[UNIT_COUNT] = {
    {Unit::Hail, "hail", DIR_AB},
    {Unit::Header, "header", DIR_AB},
    {Unit::DataFrame, "frame", DIR_AB},
    {Unit::SizeNotice, "size-notice", DIR_AB},
    {Unit::Eot, "eot", DIR_AB},
    {Unit::RecoveryCall, "recovery-call", DIR_AB},
    {Unit::BatchEnd, "batch-end", DIR_AB},
    {Unit::ResendRequest, "resend-request", DIR_BA},
    {Unit::CompletionAck, "completion-ack", DIR_BA},
    {Unit::ReadySignal, "ready-signal", DIR_BA},
    {Unit::BatchEndAnswer, "batch-end-answer", DIR_BA},
};

const UnitName& entry(Unit unit) { return names[int(unit)]; }

void begin(DamageState* s, Unit unit, uint8_t byte, int64_t length) {
    s->in_unit = unit;
    s->first[0] = byte;
    s->at = 1;
    s->length = length;
}

// The unit ends with this byte: counted, and damaged when it is a target.
uint8_t end_unit(DamageState* s, Unit unit, uint8_t byte, const char** damaged) {
    s->at = 0;
    s->after_hail = unit == Unit::Hail;
    s->after_start_answer = unit == Unit::ResendRequest && s->first[1] == 0;
    s->resend_ended = unit == Unit::ResendRequest;
    if (unit == Unit::RecoveryCall) s->discard_possible = false;
    // Counts each finished unit, damaged or not, so eot:2 hits the second EOT and no other.
    const int64_t occurrence = ++s->seen[size_t(unit)];
    for (const DamageTarget& t : s->targets) {
        if (t.unit == unit && t.occurrence == occurrence) {
            // The caller's pointer leads into this string, so it holds only until the next damaged
            // unit replaces the text.
            s->damaged = std::string(entry(unit).name) + ":" + std::to_string(occurrence);
            *damaged = s->damaged.c_str();
            return uint8_t(byte ^ FLIP);
        }
    }
    return byte;
}

uint8_t between_units(DamageState* s, uint8_t b, const char** damaged) {
    if (s->direction == DIR_AB) {
        if (b == SOH) begin(s, Unit::DataFrame, b, 0);
        if (b == STX) begin(s, Unit::SizeNotice, b, 5);
        if (b == EOT) return end_unit(s, s->after_hail ? Unit::BatchEnd : Unit::Eot, b, damaged);
        if (b == HAIL) return end_unit(s, Unit::Hail, b, damaged);
    } else {
        if (b == RESEND) begin(s, Unit::ResendRequest, b, 3);
        if (b == ACK) begin(s, Unit::CompletionAck, b, 3);
        if (b == SOH) return end_unit(s, Unit::ReadySignal, b, damaged);
    }
    s->after_hail = false;
    return b;
}

// The third byte of a frame: its number checked, its length known.
bool frame_start(DamageState* s, uint8_t complement) {
    const uint8_t number = s->first[1];
    if (complement != uint8_t(0xFF - number)) return false;
    // Number 0 also comes up when the count wraps after 0xFF; that frame carries data, so it isn't
    // taken for a header.
    const bool header = number == 0 && s->last_frame_number != 0xFF;
    s->in_unit = header ? Unit::Header : Unit::DataFrame;
    // Three lead bytes, the payload and two check bytes: a header gives 3 + 46 + 2 = 51, data with
    // a 512-byte block 517. A notice outranks the block size and is used up by this one frame.
    s->length = 3 + (header ? 46 : s->notice_length >= 0 ? s->notice_length : s->block_size) + 2;
    s->notice_length = -1;
    s->last_frame_number = number;
    if (header) s->discard_possible = false;  // the start signal came before it
    return true;
}

uint8_t inside_unit(DamageState* s, uint8_t b, const char** damaged) {
    const int at = s->at;
    if (at < 5) s->first[at] = b;
    switch (s->in_unit) {
    case Unit::DataFrame:
    case Unit::Header:
        if (at == 2 && !frame_start(s, b)) break;
        if (at >= 3 && s->in_unit == Unit::Header && at - 3 < 46) s->header[at - 3] = b;
        // The length is still 0 at the second byte, so at < 2 keeps the frame open until the third
        // byte sets it.
        if (++s->at < s->length || at < 2) return b;
        if (s->in_unit == Unit::Header) s->block_size = s->header[44] | s->header[45] << 8;
        return end_unit(s, s->in_unit, b, damaged);
    case Unit::SizeNotice:
        if ((at == 1 && b != ENQ) || (at == 2 && b != HAIL)) break;
        if (++s->at < s->length) return b;
        s->notice_length = s->first[3] << 8 | b;
        return end_unit(s, Unit::SizeNotice, b, damaged);
    case Unit::ResendRequest:
    case Unit::CompletionAck:
        if (at == 2 && b != uint8_t(0xFF - s->first[1])) break;
        if (++s->at < s->length) return b;
        // ACK 0x00 0xFF reads the same in both roles; only the start answer just before it tells
        // them apart.
        if (s->in_unit == Unit::CompletionAck && s->first[1] == 0 && s->after_start_answer)
            return end_unit(s, Unit::BatchEndAnswer, b, damaged);
        return end_unit(s, s->in_unit, b, damaged);
    default:
        break;
    }
    // Not the unit it began as: this byte starts afresh.
    s->at = 0;
    // The byte that broke the unit may itself begin another, such as an SOH, so it is parsed again
    // from the idle state.
    return between_units(s, b, damaged);
}

}  // namespace

bool damage_parse(const char* text, DamageTarget* target) {
    const char* colon = std::strrchr(text, ':');
    if (!colon || colon[1] == '\0') return false;
    char* end = nullptr;
    const long long n = std::strtoll(colon + 1, &end, 10);
    // Trailing characters and counts below 1 are refused: hail:2 passes, hail:2x and hail:0 don't.
    if (*end != '\0' || n < 1) return false;
    const std::string name(text, size_t(colon - text));
    for (const UnitName& u : names) {
        if (name == u.name) {
            target->unit = u.unit;
            target->occurrence = n;
            return true;
        }
    }
    return false;
}

int damage_direction(Unit unit) { return entry(unit).direction; }

void damage_init(DamageState* state, int direction, const std::vector<DamageTarget>& all) {
    state->direction = direction;
    state->targets.clear();
    for (const DamageTarget& t : all)
        if (damage_direction(t.unit) == direction) state->targets.push_back(t);
    state->seen.assign(UNIT_COUNT, 0);
    // Taken from the full list, so a direction with no target of its own still parses and still
    // sets resend_ended.
    state->active = !all.empty();
}

void damage_resend_seen(DamageState* state) { state->discard_possible = true; }

uint8_t damage_mask(DamageState* s, uint8_t byte, const char** damaged_unit) {
    *damaged_unit = nullptr;
    s->resend_ended = false;
    if (!s->active) return 0;
    s->window[0] = s->window[1];
    s->window[1] = s->window[2];
    s->window[2] = byte;
    // A RecoveryCall follows a discard, which may have cut a frame short.
    uint8_t sent = 0;
    const bool recovery_call = s->window[0] == ACK && s->window[1] == ENQ && s->window[2] == CAN;
    if (s->direction == DIR_AB && recovery_call && (s->at == 0 || s->discard_possible))
        sent = end_unit(s, Unit::RecoveryCall, byte, damaged_unit);
    else
        sent = s->at == 0 ? between_units(s, byte, damaged_unit) : inside_unit(s, byte, damaged_unit);
    // Only the difference goes back: 0 for an untouched byte, 0x80 for a damaged one.
    return uint8_t(byte ^ sent);
}
