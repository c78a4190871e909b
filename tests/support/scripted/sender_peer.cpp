/*
 * Acts as the sending end whenever the scripted line calls its peer callback. A visit parses the
 * receiver's new bytes and passes each complete sequence to a handler, which moves the state and
 * queues replies with deliver_after. A file goes from hailing to streaming, with a detour through
 * awaiting_ready for a ResendRequest that arrives mid-stream, until the CompletionAck brings the
 * next HAIL or BatchEnd. The rest of a file is scheduled in one go, so stopping it means clearing
 * line.scheduled; schedule_of_blocks keeps the start times that tell which blocks were already on
 * their way.
 */
#include "support/scripted/sender_peer.h"

#include <cstring>

#include "screen/screen.h"
#include "system/clock.h"

namespace {

constexpr int STATUS_ROW = 9, STATUS_COLUMN = 25, STATUS_WIDTH = 46;  // up to the frame

int32_t blocks_of(const PeerFile& file, bool arq) { return peer_blocks(file, arq); }

// Hundredths the bytes occupy the line, rounded up: 133 bytes at 240 cps take 56.
int32_t line_time(int32_t cps, size_t bytes) { return cps == 0 ? 0 : int32_t((int64_t(bytes) * 100 + cps - 1) / cps); }

void hail(SenderPeer& peer, ScriptedLine& line) {
    peer.state = SenderPeer::State::hailing;
    line.deliver_after(peer.hail_delay, {HAIL});
}

// Schedules blocks from..last and the EOT behind them.
void stream_from(SenderPeer& peer, ScriptedLine& line, int32_t from, int32_t at = 0) {
    const PeerFile& file = peer.files[peer.file_index];
    const int32_t last = blocks_of(file, peer.arq);
    peer.schedule_of_blocks.clear();
    for (int32_t block = from; block <= last; ++block) {
        std::vector<uint8_t> bytes = peer_transmission(file, peer.arq, block);
        const int attempt = peer.attempts[block]++;
        if (peer.mangle) peer.mangle(block, attempt, bytes);
        const int32_t gap = peer.stall ? peer.stall(block, attempt) : 0;
        // Recorded even if mangle emptied the frame, so a lost block still counts as sent in
        // widen.
        peer.schedule_of_blocks.emplace_back(block, fake_clock_now() + at);
        if (gap > 0 && bytes.size() > 1) {
            const size_t half = bytes.size() / 2;
            line.deliver_after(at, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(half)));
            // The gap stands in for the first half's line time, and later blocks shift with it.
            at += gap;
            line.deliver_after(at, std::vector<uint8_t>(bytes.begin() + long(half), bytes.end()));
            at += line_time(peer.cps, bytes.size() - half);
        } else {
            line.deliver_after(at, bytes);
            at += line_time(peer.cps, bytes.size());
        }
    }
    // The count runs over the whole batch, resent streams included.
    if (peer.final_eots_lost < peer.lose_final_eots) {
        ++peer.final_eots_lost;
    } else {
        line.deliver_after(at, {EOT});
    }
    peer.state = SenderPeer::State::streaming;
}

// The block a ResendRequest names, widened from its number byte relative to
// the first block not yet on the line (never beyond the block after the last).
int32_t widen(const SenderPeer& peer, int number) {
    const int32_t last = blocks_of(peer.files[peer.file_index], peer.arq);
    // The result is the highest block with this number byte that is not past `position`: at
    // position 260, number 2 gives (260 - 2) & 0xFF = 2 and so block 258. With everything sent,
    // position is last + 1, and a request for that block tells the caller to send an EOT rather
    // than data.
    int32_t position = last + 1;
    for (const auto& [block, at] : peer.schedule_of_blocks) {
        if (at - fake_clock_now() > 0) {
            position = block;
            break;
        }
    }
    return position - ((position - number) & 0xFF);
}

void recovery_call(SenderPeer& peer, ScriptedLine& line, bool eot_first) {
    std::vector<uint8_t> bytes(std::begin(RecoveryCall), std::end(RecoveryCall));
    // Inserting at the front in this order puts the stray bytes first, then the EOT, then the
    // RecoveryCall.
    if (eot_first) bytes.insert(bytes.begin(), EOT);
    bytes.insert(bytes.begin(), peer.before_recovery_call.begin(), peer.before_recovery_call.end());
    line.deliver_after(peer.recovery_delay, bytes);
    peer.last_recovery = fake_clock_now();
    ++peer.recovery_calls;
}

void on_resend_request(SenderPeer& peer, ScriptedLine& line, int number) {
    peer.resend_requests.push_back(number);
    switch (peer.state) {
    case SenderPeer::State::hailing:
        // While hailing, a request for block 0 is what starts the file.
        if (number == 0 && peer.file_index < peer.files.size()) stream_from(peer, line, 0);
        break;
    case SenderPeer::State::streaming: {
        line.scheduled.clear();  // the queued output is discarded
        // widen reads schedule_of_blocks, so clearing the line's queue first does not disturb it.
        const int32_t block = widen(peer, number);
        const int32_t last = blocks_of(peer.files[peer.file_index], peer.arq);
        peer.resume_block = block;
        recovery_call(peer, line, block > last);
        peer.state = SenderPeer::State::awaiting_ready;
        break;
    }
    case SenderPeer::State::awaiting_ready:
        // Repeated requests are ignored until RECOVERY_REPEAT has passed, and the resume block
        // stays as first requested.
        if (fake_clock_now() - peer.last_recovery >= timeouts::RECOVERY_REPEAT) recovery_call(peer, line, false);
        break;
    default:
        break;
    }
}

void on_ready(SenderPeer& peer, ScriptedLine& line) {
    ++peer.ready_signals;
    if (peer.state != SenderPeer::State::awaiting_ready) return;
    line.scheduled.clear();  // a RecoveryCall still pending is not sent
    const int32_t last = blocks_of(peer.files[peer.file_index], peer.arq);
    if (peer.resume_block <= last) {
        stream_from(peer, line, peer.resume_block, peer.ready_delay);
    } else {
        // Nothing is left to resend; streaming is the state in which the file's CompletionAck is
        // accepted.
        peer.schedule_of_blocks.clear();
        peer.state = SenderPeer::State::streaming;  // the EOT went ahead of the RecoveryCall
    }
}

void on_completion(SenderPeer& peer, ScriptedLine& line, int number) {
    peer.completion_acks.push_back(number);
    if (peer.state == SenderPeer::State::batch_end) {
        if (number == 0) {
            peer.batch_acknowledged = true;
            peer.state = SenderPeer::State::done;
        }
        return;
    }
    if (peer.state != SenderPeer::State::streaming) return;
    const int32_t last = blocks_of(peer.files[peer.file_index], peer.arq);
    // The number byte wraps, so a file whose last block is 255 is acknowledged with 0. A different
    // number leaves the file open.
    if (number != ((last + 1) & 0xFF)) return;
    ++peer.file_index;
    if (peer.file_index < peer.files.size()) {
        hail(peer, line);
    } else {
        peer.state = SenderPeer::State::batch_end;
        line.deliver_after(timeouts::BATCH_PAUSE, {BatchEnd[0], BatchEnd[1]});
    }
}

// Reads the receiver's complete sequences from what reached the line.
void parse(SenderPeer& peer, ScriptedLine& line) {
    const std::vector<uint8_t>& sent = line.sent;
    while (peer.parsed < sent.size()) {
        const uint8_t lead = sent[peer.parsed];
        if (lead == RESEND || lead == ACK) {
            // `parsed` stays on the lead byte, so the next visit reads the sequence again from its
            // start.
            if (sent.size() - peer.parsed < 3) return;  // the rest is still to come
            const int number = sent[peer.parsed + 1];
            const bool valid = sent[peer.parsed + 2] == uint8_t(0xFF - number);
            peer.parsed += 3;
            // A sequence whose third byte is not the complement of the second (0xFB for 4) is
            // skipped whole.
            if (!valid) continue;
            if (lead == RESEND)
                on_resend_request(peer, line, number);
            else
                on_completion(peer, line, number);
        } else {
            ++peer.parsed;
            if (lead == ReadySignal)
                on_ready(peer, line);
            else if (lead == ENQ || lead == CAN)
                ++peer.abort_bytes;
        }
    }
}

void visit(SenderPeer& peer, ScriptedLine& line) {
    parse(peer, line);
    const std::string status = status_line_text();
    // Only changes are recorded: a status equal to the last one is not added, though the same text
    // can return later.
    if (peer.statuses.empty() || peer.statuses.back() != status) peer.statuses.push_back(status);
    if (peer.on_visit) peer.on_visit(peer, line);
}

}  // namespace

void sender_peer_attach(SenderPeer& peer) {
    ScriptedLine& line = scripted_line();
    line.peer = [&peer](ScriptedLine& l) { visit(peer, l); };
    if (peer.files.empty()) {
        peer.state = SenderPeer::State::batch_end;
        line.deliver_after(peer.hail_delay, {BatchEnd[0], BatchEnd[1]});
    } else {
        hail(peer, line);
    }
}

std::string status_line_text() {
    const Cell* cells = screen_cells();
    // Without screen cells the status reads as empty.
    if (cells == nullptr) return {};
    std::string text;
    for (int i = 0; i < STATUS_WIDTH; ++i)
        text.push_back(char(cells[STATUS_ROW * screen.stride + STATUS_COLUMN + i].character));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}
