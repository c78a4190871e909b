// The inbound telnet decoder fed whatever a peer may send. The first byte
// chooses where the input is cut; then:
//   - the data out is never longer than the bytes in, and decoding the
//     input in pieces gives exactly what decoding it whole gives (state
//     across cuts, replies included);
//   - the replies are whole commands and subnegotiations (they start with
//     IAC and parse back as nothing but commands), and stay small;
//   - the data decoded and encoded again decodes to itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "serial/telnet_codec.h"

namespace {

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

std::vector<uint8_t> decode_in_pieces(TelnetCodec& c, const uint8_t* data, size_t size, unsigned cut) {
    std::vector<uint8_t> out;
    size_t i = 0;
    unsigned step = cut;
    while (i < size) {
        const size_t piece = std::min<size_t>(size - i, 1 + step % 17);
        step = step * 1103515245u + 12345u;
        std::vector<uint8_t> chunk(data + i, data + i + piece);
        const int n = telnet_decode(c, chunk.data(), int(chunk.size()));
        if (n < 0 || size_t(n) > piece) violated("more data out than bytes in");
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        i += piece;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned cut = data[0];
    const bool client = (data[0] & 1) != 0;
    ++data;
    --size;

    TelnetCodec whole;
    telnet_start(whole, client);
    whole.reply.clear();
    TelnetCodec pieces = whole;
    std::vector<uint8_t> all(data, data + size);
    const int n = telnet_decode(whole, all.data(), int(all.size()));
    if (n < 0 || size_t(n) > size) violated("more data out than bytes in");
    all.resize(size_t(n));
    const std::vector<uint8_t> cut_out = decode_in_pieces(pieces, data, size, cut);
    if (cut_out != all) violated("the data depends on where the input was cut");
    if (pieces.reply != whole.reply) violated("the replies depend on where the input was cut");
    // Each input byte can cause at most one reply of a few bytes.
    if (whole.reply.size() > 3 * size + 16) violated("replies out of proportion");

    // The replies, read by a peer, are commands only.
    if (!whole.reply.empty()) {
        if (whole.reply[0] != TELNET_IAC) violated("a reply does not start with IAC");
        TelnetCodec peer;
        telnet_start(peer, !client);
        std::vector<uint8_t> r = whole.reply;
        if (telnet_decode(peer, r.data(), int(r.size())) != 0) violated("a reply carries data");
    }

    // Round trip of the data through the encoder.
    std::vector<uint8_t> wire(all.size() * 2 + 1);
    int taken = 0;
    const int length = telnet_encode(whole, all.data(), int(all.size()), wire.data(), int(wire.size()), &taken);
    if (taken != int(all.size())) violated("the encoder left data behind with room to spare");
    TelnetCodec reader;
    telnet_start(reader, false);
    // The reader has agreed binary both ways when the writer has.
    reader.us_binary = reader.him_binary = whole.us_binary == TelnetSide::yes ? TelnetSide::yes : TelnetSide::no;
    wire.resize(size_t(length));
    const int back = telnet_decode(reader, wire.data(), int(wire.size()));
    if (std::vector<uint8_t>(wire.begin(), wire.begin() + back) != all)
        violated("encoded data does not decode to itself");
    return 0;
}
