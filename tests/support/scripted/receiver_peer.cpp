/*
 * Plays the receiving end by turning what the sender has put on the scripted line into events and
 * answering them. The line calls the attached callback, which feeds the unread tail of `sent` to
 * the stream, records each event, offers it to the script and then falls back on the default
 * answer. Replies go into the line's receive queue, where the sender's port reads find them. The
 * default answers share the file state in ReceiverPeer, and the queries only look back over the
 * recorded events.
 */
#include "support/scripted/receiver_peer.h"

#include <string>

#include "protocol/wire.h"

namespace {

void default_answer(ReceiverPeer& peer, const SenderEvent& event) {
    switch (event.kind) {
    case SenderEvent::Kind::hail:
        peer.reply(resend_request(0));
        break;
    case SenderEvent::Kind::frame:
        // A damaged frame is neither counted nor answered, so the EOT stays unanswered until a
        // good copy has come.
        if (!event.check_ok || !event.complement_ok) break;
        if (event.header) {
            FileHeader header;
            header_decode(event.payload.data(), &header);
            peer.in_file = true;
            peer.block_count = count_blocks(header.file_length, header.data_block_size);
            // A repeated header starts the count again from nothing.
            peer.received = 0;
        } else if (peer.in_file && event.number == uint8_t((peer.received + 1) & 0xFF)) {
            // Frame numbers are one byte: after 255 blocks the next expected is 256 & 0xFF = 0.
            // Repeats and frames past a gap do not match and are not counted.
            ++peer.received;
        }
        break;
    case SenderEvent::Kind::eot:
        if (!peer.in_file) {
            peer.reply(completion_ack(0));
        } else if (peer.received >= peer.block_count) {
            // A file of 3 blocks is acknowledged with number 4. Clearing in_file then makes a
            // further EOT read as the end of the batch.
            peer.reply(completion_ack(peer.block_count + 1));
            peer.in_file = false;
            ++peer.files_completed;
        }
        break;
    case SenderEvent::Kind::recovery_call:
        peer.reply_after(peer.ready_delay, {ReadySignal});
        break;
    default:
        break;
    }
}

}  // namespace

void ReceiverPeer::reply(const std::vector<uint8_t>& bytes) { scripted_line().deliver(bytes); }

void ReceiverPeer::reply_after(int32_t hundredths, const std::vector<uint8_t>& bytes) {
    scripted_line().deliver_after(hundredths, bytes);
}

std::vector<SenderEvent> ReceiverPeer::of_kind(SenderEvent::Kind kind) const {
    std::vector<SenderEvent> out;
    for (const auto& event : events)
        if (event.kind == kind) out.push_back(event);
    return out;
}

std::vector<SenderEvent> ReceiverPeer::data_frames() const {
    std::vector<SenderEvent> out;
    for (const auto& event : events)
        if (event.kind == SenderEvent::Kind::frame && !event.header) out.push_back(event);
    return out;
}

int ReceiverPeer::count(SenderEvent::Kind kind) const { return int(of_kind(kind).size()); }

// Looks only at the event just before, so an EOT after another EOT is left out. The first event
// has none before it, hence the start at 1.
std::vector<SenderEvent> ReceiverPeer::eots_after_frames() const {
    std::vector<SenderEvent> out;
    for (size_t i = 1; i < events.size(); ++i)
        if (events[i].kind == SenderEvent::Kind::eot && events[i - 1].kind == SenderEvent::Kind::frame)
            out.push_back(events[i]);
    return out;
}

std::string ReceiverPeer::summary() const {
    std::string out;
    for (const auto& event : events) {
        if (!out.empty()) out += ' ';
        out += event_kind_name(event.kind);
        if (event.kind == SenderEvent::Kind::frame) {
            if (event.header) {
                out += "(header)";
            } else {
                out += '#';
                out += std::to_string(event.number);
                out += '/';
                out += std::to_string(event.payload.size());
            }
            // A data frame numbered 5 with one payload byte and a failed check ends in "#5/1bad",
            // or "#5/1cut" when it was cut short.
            if (!event.check_ok) out += event.cut_short ? "cut" : "bad";
        } else if (event.kind == SenderEvent::Kind::size_notice) {
            out += '(';
            out += std::to_string(event.length);
            out += ')';
        } else if (event.kind == SenderEvent::Kind::stray) {
            out += '(';
            out += std::to_string(event.byte);
            out += ')';
        }
    }
    return out;
}

void receiver_peer_attach(ReceiverPeer& peer) {
    // `fed` lives in the callback and marks how much of `sent` has been read. `peer` is held by
    // reference, so the callback must be removed before the peer goes.
    scripted_line().peer = [&peer, fed = size_t(0)](ScriptedLine& line) mutable {
        if (line.sent.size() < fed) fed = 0;  // a fresh line
        const auto fresh = peer.stream.feed(line.sent.data() + fed, line.sent.size() - fed, fake_clock_now());
        fed = line.sent.size();
        for (const auto& event : fresh) {
            peer.events.push_back(event);
            // The event is already in `events` here, so a script can count it. With `answer` off,
            // the file state is not kept up either.
            const bool handled = peer.script && peer.script(peer, event);
            if (!handled && peer.answer) default_answer(peer, event);
        }
    };
}
