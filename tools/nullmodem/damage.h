#pragma once
// Damage to exactly one protocol unit: the Nth header frame, EOT,
// CompletionAck... of one direction, recognised in the byte stream, gets the
// top bit of its last byte flipped (the low check byte of a frame, the EOT
// itself, the complement of a reply) and nothing else is touched.
//
// Recognition follows the stream as the sender and the receiver write it on
// a clean line: frames by their lengths (46 for a header, the header's block
// size or the SizeNotice's length for data), the short sequences by their
// bytes. A frame cut short by a discard is left at the RecoveryCall that
// follows it; inside a frame a RecoveryCall is looked for only after the
// receiver has asked for a resend (since the last header), so a payload
// that looks like the protocol fools it only during a recovery.
#include <cstdint>
#include <string>
#include <vector>

// The units, with the direction each one travels in.
enum class Unit {
    Hail,            // ab: every HAIL, also the first byte of the batch end
    Header,          // ab: a frame numbered 0 of 46 bytes
    DataFrame,       // ab: any other frame
    SizeNotice,      // ab: STX ENQ HAIL, length
    Eot,             // ab: an EOT not right after a HAIL (a file's end, also sent again)
    RecoveryCall,    // ab: ACK ENQ CAN
    BatchEnd,        // ab: the EOT of HAIL EOT
    ResendRequest,   // ba: "C", n, complement (the start signal too)
    CompletionAck,   // ba: ACK, n, complement, but the batch end's answer
    ReadySignal,     // ba: SOH alone
    BatchEndAnswer,  // ba: the ACK 0x00 0xFF right after a "C" 0x00 0xFF
};

struct DamageTarget {
    Unit unit = Unit::Eot;
    int64_t occurrence = 1;  // the Nth of its kind in its direction, from 1
};

// Parses "UNIT:N" (the unit names of nullmodem --help). False when it is not one.
bool damage_parse(const char* text, DamageTarget* target);

// The direction a unit travels in (DIR_AB or DIR_BA).
int damage_direction(Unit unit);

// The recogniser of one direction.
struct DamageState {
    int direction = 0;
    std::vector<DamageTarget> targets;  // those of this direction
    std::vector<int64_t> seen;          // occurrences so far, by Unit
    // Where the parse is: 0 between units, else inside the unit `in_unit`
    // with `at` of its bytes seen and `length` in all.
    int at = 0;
    int64_t length = 0;
    Unit in_unit = Unit::Hail;
    uint8_t first[5] = {};       // the unit's first bytes
    uint8_t header[46] = {};     // the payload of a header frame
    int64_t block_size = 512;    // from the last header
    int64_t notice_length = -1;  // from a SizeNotice just before a frame
    uint8_t last_frame_number = 0;
    bool after_hail = false;          // the byte before this one was a HAIL unit
    bool after_start_answer = false;  // ba: the last unit was "C" 0x00 0xFF
    uint8_t window[3] = {};           // the last three bytes
    std::string damaged;              // "UNIT:N" of the last damaged unit
    bool active = false;              // some unit of either direction is a target
    bool resend_ended = false;        // ba: the last byte ended a ResendRequest
    bool discard_possible = false;    // ab: the sender may cut a frame short
};

void damage_init(DamageState* state, int direction, const std::vector<DamageTarget>& all);

// The other direction carried a ResendRequest: the sender may now discard
// and cut a frame short.
void damage_resend_seen(DamageState* state);

// Takes the next byte sent; returns the bits to flip in it (0 for none).
// *damaged_unit is "UNIT:N" when the byte ends a unit that it damages.
uint8_t damage_mask(DamageState* state, uint8_t byte, const char** damaged_unit);
