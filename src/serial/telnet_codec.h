#pragma once
// Private to src/serial: telnet (RFC 854/855) for a binary stream, with the
// client side of the com-port option (RFC 2217). Pure functions over a
// TelnetCodec: no descriptor, no clock; port_telnet.cpp moves the bytes.
//
//  - Data: 0xFF (IAC) is doubled on the way out and undoubled on the way
//    in. While a direction is not binary (the peer took binary back after
//    it was agreed), CR goes out as CR NUL and a NUL after a CR that came
//    in is dropped; in binary mode nothing is translated.
//  - Options: BINARY and SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION ours
//    when the codec is a client; every other request is refused. The
//    negotiation follows RFC 1143 (no reply to an answer, no loops).
//  - Commands: every IAC command and subnegotiation is consumed. Of the
//    subnegotiations only COM-PORT-OPTION's answers are read; one longer
//    than TELNET_SB_MAX is skipped whole. IAC before a byte that is no
//    command is dropped and the byte kept.
//  - What the codec has to say (answers, requests) is appended to `reply`;
//    the caller sends it, whole, between data units, from `reply_sent` on.
//    What waits unsent is bounded: a peer that keeps asking and never
//    reads would otherwise grow it without end (a SIGNATURE request of 6
//    bytes draws an answer of 11). A unit that would take it beyond
//    TELNET_REPLY_MAX is dropped whole, answers and our own com-port
//    requests alike: the peer reads none of them meanwhile, and the data
//    behind them waits as well, so the line's own stall limit ends a peer
//    that never reads again. A SIGNATURE answer is not queued again while
//    the last one has not gone.
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t TELNET_IAC = 255;
constexpr uint8_t TELNET_DONT = 254;
constexpr uint8_t TELNET_DO = 253;
constexpr uint8_t TELNET_WONT = 252;
constexpr uint8_t TELNET_WILL = 251;
constexpr uint8_t TELNET_SB = 250;
constexpr uint8_t TELNET_SE = 240;

constexpr uint8_t TELNET_BINARY = 0;
constexpr uint8_t TELNET_SGA = 3;
constexpr uint8_t TELNET_COM_PORT = 44;

// COM-PORT-OPTION commands, client to server; the server answers each with
// the code plus 100.
constexpr uint8_t COM_SIGNATURE = 0;
constexpr uint8_t COM_SET_BAUDRATE = 1;
constexpr uint8_t COM_SET_DATASIZE = 2;
constexpr uint8_t COM_SET_PARITY = 3;
constexpr uint8_t COM_SET_STOPSIZE = 4;
constexpr uint8_t COM_SET_CONTROL = 5;
constexpr uint8_t COM_NOTIFY_MODEMSTATE = 7;
constexpr uint8_t COM_SET_LINESTATE_MASK = 10;
constexpr uint8_t COM_SET_MODEMSTATE_MASK = 11;
constexpr uint8_t COM_PURGE_DATA = 12;
constexpr uint8_t COM_SERVER = 100;  // added to a command in the server's answer

constexpr uint8_t COM_PARITY_NONE = 1;
constexpr uint8_t COM_STOPSIZE_1 = 1;
constexpr uint8_t COM_CONTROL_NO_FLOW = 1;
constexpr uint8_t COM_CONTROL_HARDWARE_FLOW = 3;
constexpr uint8_t COM_CONTROL_DTR_ON = 8;
constexpr uint8_t COM_CONTROL_DTR_OFF = 9;
constexpr uint8_t COM_CONTROL_RTS_ON = 11;
constexpr uint8_t COM_MODEM_DCD = 0x80;
constexpr uint8_t COM_PURGE_RECEIVED = 1;  // what the server took from its serial line
constexpr uint8_t COM_PURGE_TO_SEND = 2;   // what it has yet to send on it

constexpr int TELNET_SB_MAX = 64;
constexpr size_t TELNET_REPLY_MAX = 4096;  // unsent answers and requests beyond this are dropped

// One side of one option (RFC 1143, without the queue bit).
enum class TelnetSide : uint8_t { no, yes, want_yes, want_no };

struct TelnetCodec {
    bool client = false;  // offers COM-PORT-OPTION (we connected)

    // The options: ours (`us`, WILL/WONT) and the peer's (`him`, DO/DONT).
    TelnetSide us_binary = TelnetSide::no, him_binary = TelnetSide::no;
    TelnetSide us_sga = TelnetSide::no, him_sga = TelnetSide::no;
    TelnetSide us_com_port = TelnetSide::no;
    bool binary_refused = false;     // the peer answered no to binary, either way
    bool com_port_answered = false;  // DO or DONT came for COM-PORT-OPTION

    // Inbound parsing across calls.
    uint8_t state = 0;  // see telnet_codec.cpp
    uint8_t verb = 0;   // WILL/WONT/DO/DONT waiting for its option
    bool after_cr = false;
    uint8_t sb[TELNET_SB_MAX] = {};
    int sb_length = 0;
    bool sb_overflow = false;

    // What the server said through COM-PORT-OPTION.
    bool modem_state_known = false;
    uint8_t modem_state = 0;  // NOTIFY-MODEMSTATE: DCD 0x80, RI 0x40, DSR 0x20, CTS 0x10
    uint32_t baud_answered = 0;
    bool modem_mask_answered = false;
    int answers = 0;  // COM-PORT-OPTION answers of any kind

    std::vector<uint8_t> reply;  // to be sent, whole units only
    size_t reply_sent = 0;       // of reply, already sent
    size_t signature_end = 0;    // reply up to here holds our last SIGNATURE answer
};

// Starts the negotiation: asks for binary and SGA both ways and, for a
// client, offers COM-PORT-OPTION.
void telnet_start(TelnetCodec& c, bool client);
// Binary is agreed both ways.
bool telnet_binary(const TelnetCodec& c);
// Every request of telnet_start has been answered (or refused).
bool telnet_settled(const TelnetCodec& c);
// COM-PORT-OPTION is on: the server said DO to our WILL.
bool telnet_com_port(const TelnetCodec& c);

// Decodes `n` received bytes in place; the data bytes among them, which
// fill bytes[0..result). Commands are consumed, and their answers appended
// to c.reply. A unit cut by the end of a buffer goes on in the next call.
int telnet_decode(TelnetCodec& c, uint8_t* bytes, int n);

// Encodes data for the wire: from[0..n) into to[0..room). Returns the
// bytes written; *taken: the data bytes they encode. A byte whose encoding
// does not fit whole is left for the next call.
int telnet_encode(const TelnetCodec& c, const uint8_t* from, int n, uint8_t* to, int room, int* taken);

// The length of the encoded unit that starts at data[i] (1, or 2 for a
// doubled IAC or a CR NUL), for cutting encoded output at a unit's end.
int telnet_unit_length(const TelnetCodec& c, const uint8_t* data, int n, int i);

// Bytes of c.reply not sent yet.
size_t telnet_reply_waiting(const TelnetCodec& c);
// `n` more bytes of c.reply have been sent. What has gone is dropped from
// the front now and then, never on every send.
void telnet_reply_sent(TelnetCodec& c, size_t n);

// COM-PORT-OPTION requests, appended to c.reply (only while it is on).
void telnet_com_request(TelnetCodec& c, uint8_t command, const uint8_t* value, int length);
// The serial settings pcord runs with: the rate, 8N1, hardware flow
// control or none, DTR on (and RTS on when there is no flow control), the
// modem lines reported for DCD, no line-state reports.
void telnet_com_setup(TelnetCodec& c, uint32_t bits_per_second, bool hardware_flow);
