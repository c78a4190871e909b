// The telnet codec alone: option negotiation, IAC doubling and undoubling
// across buffer boundaries, subnegotiations and the com port's answers.
#include "serial/telnet_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The bare numbers beside these in the tables are option codes: 0 binary, 1 echo, 3 SGA, 24
// terminal type, 34 line mode, 44 COM-PORT-OPTION.
constexpr uint8_t IAC = TELNET_IAC, WILL = TELNET_WILL, WONT = TELNET_WONT, DO = TELNET_DO, DONT = TELNET_DONT;
constexpr uint8_t SB = TELNET_SB, SE = TELNET_SE;

// Feeds `wire` in pieces of `piece` bytes; the data that came out.
Bytes decode(TelnetCodec& c, const Bytes& wire, size_t piece) {
    Bytes out;
    for (size_t i = 0; i < wire.size(); i += piece) {
        Bytes chunk(wire.begin() + long(i), wire.begin() + long(std::min(wire.size(), i + piece)));
        // Decoding works in place: the data bytes end up at the front of the chunk and n says how
        // many there are. A command cut by the end of a chunk lives on in the codec, so the same
        // codec must see the pieces in order.
        const int n = telnet_decode(c, chunk.data(), int(chunk.size()));
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
}

Bytes encode_all(const TelnetCodec& c, const Bytes& data) {
    // Room for the worst case, where each byte becomes two: IAC IAC, or CR NUL out of binary mode.
    // With that much space the encoder has no reason to stop early, which the check on taken
    // confirms.
    Bytes out(data.size() * 2 + 1);
    int taken = 0;
    const int n = telnet_encode(c, data.data(), int(data.size()), out.data(), int(out.size()), &taken);
    EXPECT_EQ(taken, int(data.size()));
    out.resize(size_t(n));
    return out;
}

// What waits to be sent, taken as the socket would take it: all of it.
Bytes take_reply(TelnetCodec& c) {
    // Copied before it is reported as sent, because reporting everything sent empties the queue;
    // tests that expect an empty reply afterwards rely on that.
    Bytes r(c.reply.begin() + long(c.reply_sent), c.reply.end());
    telnet_reply_sent(c, telnet_reply_waiting(c));
    return r;
}

// The units of a reply stream: each a command of three bytes or a whole
// subnegotiation; false when one is cut.
bool whole_units(const Bytes& r, std::vector<Bytes>* units = nullptr) {
    size_t i = 0;
    while (i < r.size()) {
        if (r[i] != IAC || i + 1 >= r.size()) return false;
        size_t end = i + 3;
        if (r[i + 1] == SB) {
            // The scan steps over an escaped pair as one, so the second half of a doubled IAC is
            // not taken for the start of IAC SE. In IAC SB 44 1 IAC IAC IAC SE it visits 2, 3, 4
            // and then 6, where the real end stands, and the unit is 8 bytes long.
            end = i + 2;
            while (end + 1 < r.size() && !(r[end] == IAC && r[end + 1] == SE)) end += r[end] == IAC ? 2 : 1;
            // The bytes ran out before IAC SE: a cut subnegotiation.
            if (end + 1 >= r.size()) return false;
            end += 2;
        }
        // Catches a plain command with its option byte missing, since end was set to i + 3 without
        // looking.
        if (end > r.size()) return false;
        if (units) units->emplace_back(r.begin() + long(i), r.begin() + long(end));
        i = end;
    }
    return true;
}

// A codec that has agreed binary and SGA both ways (and, as a client,
// COM-PORT-OPTION when `com_port`).
TelnetCodec agreed(bool client, bool com_port) {
    TelnetCodec c;
    telnet_start(c, client);
    // Drops the opening requests, so that whatever is in the queue after the answers below was
    // caused by them.
    take_reply(c);
    Bytes answers = {IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3};
    // Only a client offers option 44, so only a client gets an answer to it. DONT settles the
    // offer just as DO does, but leaves the option off.
    if (client) answers.insert(answers.end(), {IAC, uint8_t(com_port ? DO : DONT), 44});
    decode(c, answers, answers.size());
    // An answer to our own request must not be answered in turn, or two peers could go on
    // acknowledging each other.
    EXPECT_TRUE(c.reply.empty()) << "an answer was answered";
    return c;
}

TEST(TelnetCodec, AClientAsksForBinaryAndSgaBothWaysAndOffersTheComPort) {
    TelnetCodec c;
    telnet_start(c, true);
    EXPECT_EQ(c.reply, (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));
    // Nothing is settled while the requests are still unanswered.
    EXPECT_FALSE(telnet_settled(c));
    TelnetCodec server;
    telnet_start(server, false);
    EXPECT_EQ(server.reply, (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3}));
}

TEST(TelnetCodec, AnswersToOurRequestsSettleWithoutReply) {
    const TelnetCodec c = agreed(true, true);
    EXPECT_TRUE(telnet_binary(c));
    EXPECT_TRUE(telnet_settled(c));
    EXPECT_TRUE(telnet_com_port(c));
    const TelnetCodec plain = agreed(true, false);
    EXPECT_TRUE(telnet_settled(plain));
    EXPECT_FALSE(telnet_com_port(plain));
}

TEST(TelnetCodec, TwoPcordsNegotiatingAtOnceAgreeAndFallSilent) {
    TelnetCodec client, server;
    telnet_start(client, true);
    telnet_start(server, false);
    for (int round = 0; round < 5; ++round) {
        // Both queues are taken before either side decodes, so the opening requests cross on the
        // wire. Each side must then read the other's WILL or DO as the answer to its own request.
        // The client's offer of option 44 still needs a refusal, which comes back a round later;
        // the remaining rounds must be silent.
        Bytes to_server = take_reply(client), to_client = take_reply(server);
        EXPECT_TRUE(decode(server, to_server, 1).empty());
        EXPECT_TRUE(decode(client, to_client, 2).empty());
    }
    EXPECT_TRUE(client.reply.empty());
    EXPECT_TRUE(server.reply.empty());
    EXPECT_TRUE(telnet_binary(client) && telnet_binary(server));
    EXPECT_TRUE(telnet_settled(client) && telnet_settled(server));
    EXPECT_FALSE(telnet_com_port(client));  // a pcord is no com-port server
}

// in is a single three-byte command, so in[1] is its verb; answer is the exact reply, empty where
// none is due.
struct Request {
    const char* name;
    Bytes in;
    Bytes answer;
};

class TelnetRequests : public ::testing::TestWithParam<Request> {};

TEST_P(TelnetRequests, EachIsAnsweredOnceAndNeverLoops) {
    // Starts with binary and SGA on both ways and echo off, which decides the table's answers:
    // WONT 0 changes a state and is acknowledged, while WONT 1 and DO 3 change nothing and get
    // silence.
    TelnetCodec c = agreed(true, false);
    const Bytes& in = GetParam().in;
    EXPECT_TRUE(decode(c, in, 1).empty());
    EXPECT_EQ(take_reply(c), GetParam().answer);
    // The same again: an answer already given is not repeated for a
    // state that has not changed.
    decode(c, in, in.size());
    const Bytes again = take_reply(c);
    // Only a repeated WONT or DONT has to be met with silence; for a repeated offer or request of
    // a refused option the test accepts a second refusal.
    if (in[1] == WONT || in[1] == DONT) {
        EXPECT_TRUE(again.empty());
    }
    EXPECT_TRUE(telnet_settled(c));
}

INSTANTIATE_TEST_SUITE_P(Table, TelnetRequests,
                         ::testing::Values(Request{"EchoOfferedIsRefused", {IAC, WILL, 1}, {IAC, DONT, 1}},
                                           Request{"EchoAskedIsRefused", {IAC, DO, 1}, {IAC, WONT, 1}},
                                           Request{"LineModeAskedIsRefused", {IAC, DO, 34}, {IAC, WONT, 34}},
                                           Request{"TerminalTypeAskedIsRefused", {IAC, DO, 24}, {IAC, WONT, 24}},
                                           Request{"UnknownOptionOffered", {IAC, WILL, 200}, {IAC, DONT, 200}},
                                           Request{"RefusalOfWhatWeNeverHadIsIgnored", {IAC, WONT, 1}, {}},
                                           Request{"BinaryTakenBackIsAcknowledged", {IAC, WONT, 0}, {IAC, DONT, 0}},
                                           Request{"BinaryRefusedToUsIsAcknowledged", {IAC, DONT, 0}, {IAC, WONT, 0}},
                                           Request{"SgaAskedAgainIsNoNews", {IAC, DO, 3}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetCodec, AServerThatRefusesBinaryIsNoted) {
    // One refusal in either direction is enough: WONT means the server will not send binary, DONT
    // that it does not want ours. The other direction is still unanswered at this point.
    for (const uint8_t verb : {WONT, DONT}) {
        TelnetCodec c;
        telnet_start(c, true);
        Bytes refusal = {IAC, verb, 0};
        decode(c, refusal, 3);
        EXPECT_TRUE(c.binary_refused);
        EXPECT_FALSE(telnet_binary(c));
    }
}

TEST(TelnetCodec, IacIsDoubledOutAndUndoubledInAtEveryCut) {
    TelnetCodec c = agreed(true, true);
    // Every byte value, runs of IAC, and IACs that look like commands.
    Bytes data;
    for (int b = 0; b < 256; ++b) data.push_back(uint8_t(b));
    // Runs of one to five test the pairing: three IACs travel as six, and the count byte after
    // each run shows at once if a pair was split or merged.
    for (int run = 1; run <= 5; ++run) {
        data.insert(data.end(), size_t(run), IAC);
        data.push_back(uint8_t(run));
    }
    // Here the command look-alikes are plain data, and the CR NUL and CR LF at the end must
    // survive because binary is on.
    data.insert(data.end(), {IAC, SB, 44, IAC, SE, IAC, WILL, 1, 13, 0, 13, 10});
    const Bytes wire = encode_all(c, data);
    size_t iacs = 0;
    for (const uint8_t b : data) iacs += b == IAC;
    // Only IAC grows. The 288 data bytes hold 19 of them (1 from the full range, 15 from the runs,
    // 3 from the look-alikes), which makes 307 on the wire.
    EXPECT_EQ(wire.size(), data.size() + iacs);
    for (size_t piece = 1; piece <= 7; ++piece) {
        // A fresh codec for each piece size, so a failure at one size cannot leak into the next.
        // Pieces of one byte put a cut inside each doubled IAC.
        TelnetCodec d = agreed(false, false);
        EXPECT_EQ(decode(d, wire, piece), data) << "pieces of " << piece;
        // An answer here would mean that escaped data had been taken for a command.
        EXPECT_TRUE(d.reply.empty());
    }
}

TEST(TelnetCodec, RandomDataSurvivesCommandsInterleavedAtRandomCuts) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    TelnetCodec out = agreed(true, true);
    TelnetCodec in = agreed(false, false);
    Bytes data(20000), wire;
    // At least a quarter of the bytes are IAC, far more than chance would give, so that doubling
    // is exercised all the time.
    for (auto& b : data) b = (rng() % 4 == 0) ? IAC : uint8_t(rng());
    // The slice always takes a full 100 bytes, so the size of data must stay a multiple of 100.
    for (size_t i = 0; i < data.size(); i += 100) {
        Bytes slice(data.begin() + long(i), data.begin() + long(i + 100));
        const Bytes encoded = encode_all(out, slice);
        wire.insert(wire.end(), encoded.begin(), encoded.end());
        // Commands only ever fall between units.
        wire.insert(wire.end(), {IAC, 241, IAC, SB, 99, 1, IAC, IAC, 2, IAC, SE, IAC, 249});
    }
    for (const size_t piece : {1, 2, 3, 97, 4096}) {
        // Each piece size starts from a copy of the same agreed state.
        TelnetCodec d = in;
        EXPECT_EQ(decode(d, wire, piece), data) << "pieces of " << piece;
    }
}

TEST(TelnetCodec, EncodeStopsBeforeADoubledIacThatDoesNotFit) {
    const TelnetCodec c = agreed(true, false);
    const Bytes data = {1, IAC, 2};
    uint8_t to[2];
    int taken = 0;
    // After the 1 there is one byte of room left, but IAC needs two. The encoder stops there
    // rather than write half a pair, and taken tells the caller to resume at data[1].
    EXPECT_EQ(telnet_encode(c, data.data(), 3, to, 2, &taken), 1);
    EXPECT_EQ(taken, 1);
    // The length is that of the unit starting at the last argument: the pair at 0 counts as 2, the
    // plain 5 at 2 as 1.
    EXPECT_EQ(telnet_unit_length(c, Bytes{IAC, IAC, 5}.data(), 3, 0), 2);
    EXPECT_EQ(telnet_unit_length(c, Bytes{IAC, IAC, 5}.data(), 3, 2), 1);
}

TEST(TelnetCodec, InBinaryModeCrAndNulPassUntouched) {
    TelnetCodec c = agreed(true, false);
    const Bytes data = {13, 0, 13, 10, 0, 13};
    EXPECT_EQ(encode_all(c, data), data);
    Bytes wire = data;
    // One byte at a time, so a CR at the end of a read must come through at once with no wait for
    // a NUL, even as the last byte of all.
    EXPECT_EQ(decode(c, wire, 1), data);
}

TEST(TelnetCodec, OutOfBinaryModeCrNulStandsForCr) {
    TelnetCodec c = agreed(true, false);
    // Takes binary back in both directions, because encoding and decoding are both checked below.
    Bytes back = {IAC, WONT, 0, IAC, DONT, 0};
    decode(c, back, back.size());
    EXPECT_EQ(take_reply(c), (Bytes{IAC, DONT, 0, IAC, WONT, 0}));
    EXPECT_EQ(encode_all(c, {13, 65}), (Bytes{13, 0, 65}));
    // The cut falls between CR and NUL, so the codec has to remember the CR to drop the NUL after
    // it. CR LF stays two bytes.
    EXPECT_EQ(decode(c, {13, 0, 65, 13, 10}, 1), (Bytes{13, 65, 13, 10}));
}

TEST(TelnetCodec, ComPortSetupSaysRateEightNoneOneFlowAndDtr) {
    TelnetCodec c = agreed(true, true);
    telnet_com_setup(c, 19200, true);
    // The rate goes as four bytes, highest first: 19200 is 0x4B00, hence 0, 0, 0x4B, 0.
    const Bytes expected = {
        IAC, SB, 44, 1,  0,    0,   0x4B, 0, IAC, SE,  // SET-BAUDRATE 19200
        IAC, SB, 44, 2,  8,    IAC, SE,                // SET-DATASIZE 8
        IAC, SB, 44, 3,  1,    IAC, SE,                // SET-PARITY NONE
        IAC, SB, 44, 4,  1,    IAC, SE,                // SET-STOPSIZE 1
        IAC, SB, 44, 5,  3,    IAC, SE,                // SET-CONTROL hardware flow
        IAC, SB, 44, 5,  8,    IAC, SE,                // SET-CONTROL DTR on
        IAC, SB, 44, 10, 0,    IAC, SE,                // SET-LINESTATE-MASK none
        IAC, SB, 44, 11, 0x80, IAC, SE,                // SET-MODEMSTATE-MASK DCD
    };
    EXPECT_EQ(c.reply, expected);
    // An IAC inside a value is doubled.
    TelnetCodec d = agreed(true, true);
    telnet_com_setup(d, 0x0000FFFF, false);
    // 0xFFFF is 0, 0, 0xFF, 0xFF, and each 0xFF equals IAC and goes out twice: 4 bytes of header,
    // 2 zeros, 4 IACs and IAC SE make the 12 compared.
    EXPECT_EQ(Bytes(d.reply.begin(), d.reply.begin() + 12), (Bytes{IAC, SB, 44, 1, 0, 0, IAC, IAC, IAC, IAC, IAC, SE}));
    // Without the option nothing is said.
    TelnetCodec plain = agreed(true, false);
    telnet_com_setup(plain, 2400, true);
    EXPECT_TRUE(plain.reply.empty());
}

TEST(TelnetCodec, TheServersAnswersAreReadAcrossCuts) {
    TelnetCodec c = agreed(true, true);
    // The server's answers carry the request's code plus 100: 101 for the rate, 111 for the mask.
    // The rate 0, 0, 0xFF, 0 is 0xFF00, or 65280, and is chosen so that its IAC arrives doubled.
    const Bytes wire = {'a', IAC, SB, 44,  101,  0,    0,   IAC, IAC, 0, IAC, SE,  // baud 65280
                        'b', IAC, SB, 44,  111,  0x80, IAC, SE,                    // the mask taken
                        IAC, SB,  44, 107, 0x30, IAC,  SE,  'c'};                  // DCD low
    for (size_t piece = 1; piece <= wire.size(); ++piece) {
        TelnetCodec d = c;
        EXPECT_EQ(decode(d, wire, piece), (Bytes{'a', 'b', 'c'}));
        EXPECT_EQ(d.baud_answered, 65280u);
        EXPECT_TRUE(d.modem_mask_answered);
        // An ASSERT, since modem_state means nothing until a state has been received.
        ASSERT_TRUE(d.modem_state_known);
        EXPECT_EQ(d.modem_state & COM_MODEM_DCD, 0);
    }
}

TEST(TelnetCodec, AnEmptySignatureIsAnsweredWithOurs) {
    TelnetCodec c = agreed(true, true);
    decode(c, {IAC, SB, 44, 100, IAC, SE}, 1);
    // Code 100 with no text asks for our signature; the reply uses code 0, without the 100 a
    // server adds.
    EXPECT_EQ(take_reply(c), (Bytes{IAC, SB, 44, 0, 'p', 'c', 'o', 'r', 'd', IAC, SE}));
}

TEST(TelnetCodec, AnOverlongOrCutSubnegotiationIsDroppedAndDataGoesOn) {
    TelnetCodec c = agreed(true, true);
    Bytes wire = {IAC, SB, 44, 107};
    // 107 would report a modem state if it were kept, so modem_state_known staying false shows
    // that the overlong unit was dropped whole, not cut short and used.
    wire.insert(wire.end(), 500, 0x00);
    wire.insert(wire.end(), {IAC, SE, 'x'});
    EXPECT_EQ(decode(c, wire, 13), Bytes{'x'});
    EXPECT_FALSE(c.modem_state_known);
    // A subnegotiation cut by a command: the command counts.
    EXPECT_EQ(decode(c, {IAC, SB, 44, 107, 0x30, IAC, DO, 1, 'y'}, 1), Bytes{'y'});
    // The 0x30 that arrived before the cut is not acted on either.
    EXPECT_FALSE(c.modem_state_known);
    EXPECT_EQ(take_reply(c), (Bytes{IAC, WONT, 1}));
}

TEST(TelnetCodec, AFloodOfRequestsNeverUnreadGrowsTheAnswersNoFurther) {
    TelnetCodec c = agreed(true, false);
    Bytes flood;
    // Cycles through options 100 to 199, none of them supported. With an answer to each request
    // the queue would reach 60000 bytes, as nothing is taken from it until the end.
    for (int i = 0; i < 20000; ++i) flood.insert(flood.end(), {IAC, DO, uint8_t(100 + i % 100)});
    EXPECT_TRUE(decode(c, flood, 4096).empty());
    EXPECT_LE(telnet_reply_waiting(c), TELNET_REPLY_MAX);
    // Reaching the bound must drop whole answers, since half a command would garble the stream
    // that follows.
    EXPECT_TRUE(whole_units(take_reply(c)));
}

// A server that repeats its SIGNATURE request gets one answer while that
// one has not gone, and another once it has.
TEST(TelnetCodec, ARepeatedSignatureRequestIsAnsweredOnceWhileTheAnswerWaits) {
    TelnetCodec c = agreed(true, true);
    const Bytes request = {IAC, SB, 44, 100, IAC, SE};
    const Bytes answer = {IAC, SB, 44, 0, 'p', 'c', 'o', 'r', 'd', IAC, SE};
    Bytes flood;
    for (int i = 0; i < 100000; ++i) flood.insert(flood.end(), request.begin(), request.end());
    // Pieces of 1000 are no multiple of the six-byte request, so some requests are cut between
    // calls.
    EXPECT_TRUE(decode(c, flood, 1000).empty());
    EXPECT_EQ(c.reply, answer);
    // Half of it sent: still waiting, still one.
    telnet_reply_sent(c, 5);
    decode(c, request, request.size());
    // The answer has 11 bytes, so 6 still wait; a second copy would make it 17.
    EXPECT_EQ(telnet_reply_waiting(c), answer.size() - 5);
    telnet_reply_sent(c, answer.size() - 5);
    decode(c, request, request.size());
    EXPECT_EQ(take_reply(c), answer);
}

// Our own requests and the answers share the bound; what does not fit is
// dropped whole, and what waits goes out in order however the socket cuts
// it, without the queue growing past the bound.
TEST(TelnetCodec, RequestsBeyondTheBoundAreDroppedWholeAndTheRestGoesOutInOrder) {
    TelnetCodec c = agreed(true, true);
    std::mt19937 rng(5);
    std::vector<Bytes> queued;
    Bytes out;
    size_t largest = 0;
    for (int round = 0; round < 3000; ++round) {
        // The IAC in the middle makes values of two or three bytes need doubling, so the units
        // differ in length and a bad drop is easier to see.
        const uint8_t value[3] = {uint8_t(round), IAC, uint8_t(round >> 8)};
        const size_t before = c.reply.size();
        if (rng() % 3 == 0) {
            decode(c, {IAC, DO, uint8_t(100 + rng() % 50)}, 3);
        } else {
            telnet_com_request(c, COM_PURGE_DATA, value, 1 + int(rng() % 3));
        }
        // New units go on the end, so whatever lies past the old size is the unit just queued. An
        // unchanged size means it was dropped, and it is then left out of the expected stream.
        if (c.reply.size() != before) queued.emplace_back(c.reply.begin() + long(before), c.reply.end());
        // The socket takes a little now and then.
        if (rng() % 4 == 0) {
            const size_t n = std::min<size_t>(telnet_reply_waiting(c), rng() % 40);
            // Copied before telnet_reply_sent, which may change both the queue and reply_sent.
            out.insert(out.end(), c.reply.begin() + long(c.reply_sent), c.reply.begin() + long(c.reply_sent + n));
            telnet_reply_sent(c, n);
        }
        EXPECT_LE(telnet_reply_waiting(c), TELNET_REPLY_MAX);
        // Measures the whole vector, including bytes already sent but not yet removed, which
        // telnet_reply_waiting leaves out.
        largest = std::max(largest, c.reply.size());
    }
    const Bytes rest = take_reply(c);
    out.insert(out.end(), rest.begin(), rest.end());
    Bytes expected;
    for (const Bytes& unit : queued) expected.insert(expected.end(), unit.begin(), unit.end());
    // Equal streams prove both things at once: no accepted unit was lost, cut or moved, and no
    // dropped one left bytes behind.
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(whole_units(out));
    // Guards the test itself. A round adds about 7 bytes on average while the socket takes about
    // 5, so the queue must fill; if it never did, the bound would go untested.
    EXPECT_LT(queued.size(), 3000u) << "nothing was dropped";
    EXPECT_LE(largest, 2 * TELNET_REPLY_MAX + 16) << "what was sent stays in the queue";
}

TEST(TelnetCodec, OtherCommandsAreConsumed) {
    TelnetCodec c = agreed(true, false);
    Bytes wire;
    // Nine commands, 241 to 249, each after a dot: the nine dots must come out with nothing
    // between them.
    for (int command = 241; command <= 249; ++command) wire.insert(wire.end(), {'.', IAC, uint8_t(command)});
    wire.insert(wire.end(), {IAC, SE, IAC, 7});  // a stray SE; IAC before no command keeps its byte
    EXPECT_EQ(decode(c, wire, 1), (Bytes{'.', '.', '.', '.', '.', '.', '.', '.', '.', 7}));
    EXPECT_TRUE(c.reply.empty());
}

}  // namespace
