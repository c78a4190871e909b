#include "support/common/receiver_peer_stream.h"

#include <algorithm>

#include "protocol/block_check.h"
#include "protocol/wire.h"

namespace {

// Position of the first RecoveryCall that starts in [from, limit], or
// SIZE_MAX.
size_t find_recovery_call(const std::vector<uint8_t>& bytes, size_t from, size_t limit) {
    const size_t end = std::min(bytes.size(), limit + 3);
    if (from >= end) return SIZE_MAX;
    auto at = std::search(bytes.begin() + long(from), bytes.begin() + long(end), RecoveryCall, RecoveryCall + 3);
    return at == bytes.begin() + long(end) ? SIZE_MAX : size_t(at - bytes.begin());
}

bool check_matches(const std::vector<uint8_t>& bytes, size_t payload_at, int32_t length) {
    const uint16_t check = block_check(bytes.data() + payload_at, size_t(length));
    return bytes[payload_at + size_t(length)] == (check >> 8) &&
           bytes[payload_at + size_t(length) + 1] == (check & 0xFF);
}

// The payload lengths a frame numbered `number` may have, in the order
// they are tried: the header's, then the data block's when one is known.
std::vector<int32_t> frame_lengths(const SenderStream& s, uint8_t number) {
    std::vector<int32_t> lengths;
    if (number == 0) lengths.push_back(HEADER_SIZE);
    const int32_t data_length = s.pending_length >= 0 ? s.pending_length : s.data_block_size;
    if (data_length >= 0) lengths.push_back(data_length);
    return lengths;
}

// An ACK or STX: a RecoveryCall or a SizeNotice when the bytes after it
// lead on, else a stray byte. The bytes it took; 0 while its rest has not
// come.
size_t read_sequence(SenderStream& s, size_t left, SenderEvent& e) {
    const uint8_t first = s.bytes[s.position];
    const uint8_t* lead = first == ACK ? RecoveryCall : SizeNoticeLead;
    const size_t need = first == ACK ? 3 : 5;
    const bool leads = std::equal(lead, lead + std::min<size_t>(3, left), s.bytes.begin() + long(s.position));
    if (!leads) {
        e.kind = SenderEvent::Kind::stray;
        e.byte = first;
        return 1;
    }
    if (left < need) return 0;
    if (first == ACK) {
        e.kind = SenderEvent::Kind::recovery_call;
        return 3;
    }
    e.kind = SenderEvent::Kind::size_notice;
    e.length = s.bytes[s.position + 3] * 256 + s.bytes[s.position + 4];
    s.pending_length = e.length;
    return 5;
}

// A frame from its SOH. The bytes it took; 0 while its rest has not come.
size_t read_frame(SenderStream& s, size_t left, SenderEvent& e) {
    if (left < 3) return 0;
    const std::vector<uint8_t>& bytes = s.bytes;
    e.kind = SenderEvent::Kind::frame;
    e.number = bytes[s.position + 1];
    e.complement_ok = bytes[s.position + 2] == uint8_t(0xFF - e.number);
    const size_t payload_at = s.position + 3;
    const std::vector<int32_t> lengths = frame_lengths(s, e.number);
    // The first length whose check matches; a longer one that has not fully
    // come yet holds the decision back.
    bool waiting = false;
    int32_t matched = -1;
    for (int32_t length : lengths) {
        if (left < 3 + size_t(length) + 2) {
            waiting = true;
            break;
        }
        if (check_matches(bytes, payload_at, length)) {
            matched = length;
            break;
        }
    }
    // A frame broken off is followed at once by the RecoveryCall (which may
    // start as early as the number byte).
    if (matched < 0) {
        const int32_t longest = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
        const size_t cut = find_recovery_call(bytes, s.position + 1, payload_at + size_t(longest) + 2);
        if (cut != SIZE_MAX) {
            e.cut_short = true;
            if (cut > payload_at) e.payload.assign(bytes.begin() + long(payload_at), bytes.begin() + long(cut));
            s.pending_length = -1;
            return cut - s.position;
        }
    }
    if (waiting) return 0;
    if (lengths.empty()) return 3;  // a data frame before any header: no length known
    const int32_t length = matched >= 0 ? matched : lengths.back();
    e.check_ok = matched >= 0;
    e.header = e.check_ok && e.number == 0 && matched == HEADER_SIZE;
    e.payload.assign(bytes.begin() + long(payload_at), bytes.begin() + long(payload_at) + length);
    if (e.header) {
        FileHeader header;
        header_decode(e.payload.data(), &header);
        s.data_block_size = header.data_block_size;
    } else {
        s.pending_length = -1;
    }
    return 3 + size_t(length) + 2;
}

// The event at the stream's position. The bytes it took; 0 while its rest
// has not come.
size_t read_event(SenderStream& s, SenderEvent& e) {
    const size_t left = s.bytes.size() - s.position;
    switch (s.bytes[s.position]) {
    case HAIL:
        e.kind = SenderEvent::Kind::hail;
        return 1;
    case EOT:
        e.kind = SenderEvent::Kind::eot;
        return 1;
    case ACK:
    case STX:
        return read_sequence(s, left, e);
    case SOH:
        return read_frame(s, left, e);
    default:
        e.kind = SenderEvent::Kind::stray;
        e.byte = s.bytes[s.position];
        return 1;
    }
}

}  // namespace

std::vector<SenderEvent> SenderStream::feed(const uint8_t* data, size_t count, int32_t at) {
    bytes.insert(bytes.end(), data, data + count);
    std::vector<SenderEvent> events;
    while (position < bytes.size()) {
        SenderEvent event;
        event.offset = position;
        event.at = at;
        const size_t used = read_event(*this, event);
        if (used == 0) break;  // wait for the rest
        position += used;
        events.push_back(std::move(event));
    }
    return events;
}

std::vector<uint8_t> resend_request(int32_t block) {
    const uint8_t n = uint8_t(block & 0xFF);
    return {RESEND, n, uint8_t(0xFF - n)};
}

std::vector<uint8_t> completion_ack(int32_t block) {
    const uint8_t n = uint8_t(block & 0xFF);
    return {ACK, n, uint8_t(0xFF - n)};
}

const char* event_kind_name(SenderEvent::Kind kind) {
    switch (kind) {
    case SenderEvent::Kind::hail:
        return "HAIL";
    case SenderEvent::Kind::frame:
        return "frame";
    case SenderEvent::Kind::size_notice:
        return "SizeNotice";
    case SenderEvent::Kind::eot:
        return "EOT";
    case SenderEvent::Kind::recovery_call:
        return "RecoveryCall";
    case SenderEvent::Kind::stray:
        return "stray";
    }
    return "?";
}
