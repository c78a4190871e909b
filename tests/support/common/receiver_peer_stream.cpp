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
    return bytes[payload_at + size_t(length)] == (check >> 8) && bytes[payload_at + size_t(length) + 1] == (check & 0xFF);
}

}  // namespace

std::vector<SenderEvent> SenderStream::feed(const uint8_t* data, size_t count, int32_t at) {
    bytes.insert(bytes.end(), data, data + count);
    std::vector<SenderEvent> events;
    for (;;) {
        const size_t left = bytes.size() - position;
        if (left == 0) break;
        SenderEvent event;
        event.offset = position;
        event.at = at;
        const uint8_t first = bytes[position];
        size_t used = 1;
        if (first == HAIL) {
            event.kind = SenderEvent::Kind::hail;
        } else if (first == EOT) {
            event.kind = SenderEvent::Kind::eot;
        } else if (first == ACK || first == STX) {
            const size_t need = first == ACK ? 3 : 5;
            const bool leads = first == ACK ? std::equal(RecoveryCall, RecoveryCall + std::min<size_t>(3, left), bytes.begin() + long(position))
                                            : std::equal(SizeNoticeLead, SizeNoticeLead + std::min<size_t>(3, left), bytes.begin() + long(position));
            if (leads && left < need) break;  // wait for the rest
            if (!leads) {
                event.kind = SenderEvent::Kind::stray;
                event.byte = first;
            } else if (first == ACK) {
                event.kind = SenderEvent::Kind::recovery_call;
                used = 3;
            } else {
                event.kind = SenderEvent::Kind::size_notice;
                event.length = bytes[position + 3] * 256 + bytes[position + 4];
                pending_length = event.length;
                used = 5;
            }
        } else if (first == SOH) {
            if (left < 3) break;
            event.kind = SenderEvent::Kind::frame;
            event.number = bytes[position + 1];
            event.complement_ok = bytes[position + 2] == uint8_t(0xFF - event.number);
            const size_t payload_at = position + 3;
            std::vector<int32_t> candidates;
            if (event.number == 0) candidates.push_back(HEADER_SIZE);
            const int32_t data_length = pending_length >= 0 ? pending_length : data_block_size;
            if (data_length >= 0) candidates.push_back(data_length);
            // Candidates in order; a longer one that has not fully come
            // yet holds the decision back.
            bool waiting = false;
            int32_t matched = -1;
            for (int32_t length : candidates) {
                if (left < 3 + size_t(length) + 2) {
                    waiting = true;
                    break;
                }
                if (check_matches(bytes, payload_at, length)) {
                    matched = length;
                    break;
                }
            }
            // A frame broken off is followed at once by the RecoveryCall.
            int32_t longest = 0;
            for (int32_t length : candidates) longest = std::max(longest, length);
            // (It may start as early as the number byte.)
            const size_t cut = matched < 0 ? find_recovery_call(bytes, position + 1, payload_at + size_t(longest) + 2) : SIZE_MAX;
            if (cut != SIZE_MAX) {
                event.cut_short = true;
                if (cut > payload_at) event.payload.assign(bytes.begin() + long(payload_at), bytes.begin() + long(cut));
                used = cut - position;
                pending_length = -1;
            } else if (waiting) {
                break;  // the rest of the frame has not come yet
            } else if (candidates.empty()) {
                used = 3;  // a data frame before any header: no length known
            } else {
                const int32_t length = matched >= 0 ? matched : candidates.back();
                event.check_ok = matched >= 0;
                event.header = event.check_ok && event.number == 0 && matched == HEADER_SIZE;
                event.payload.assign(bytes.begin() + long(payload_at), bytes.begin() + long(payload_at) + length);
                used = 3 + size_t(length) + 2;
                if (event.header) {
                    FileHeader header;
                    header_decode(event.payload.data(), &header);
                    data_block_size = header.data_block_size;
                } else {
                    pending_length = -1;
                }
            }
        } else {
            event.kind = SenderEvent::Kind::stray;
            event.byte = first;
        }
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
    case SenderEvent::Kind::hail: return "HAIL";
    case SenderEvent::Kind::frame: return "frame";
    case SenderEvent::Kind::size_notice: return "SizeNotice";
    case SenderEvent::Kind::eot: return "EOT";
    case SenderEvent::Kind::recovery_call: return "RecoveryCall";
    case SenderEvent::Kind::stray: return "stray";
    }
    return "?";
}
