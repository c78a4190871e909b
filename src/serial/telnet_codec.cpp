// Telnet for a binary stream: the option negotiation, the doubling of IAC
// and the com-port option's answers (see telnet_codec.h).
#include "serial/telnet_codec.h"

namespace {

// Where the inbound parser stands.
enum : uint8_t {
    DATA,
    AFTER_IAC,  // IAC seen
    OPTION,     // IAC WILL/WONT/DO/DONT seen: the option byte comes
    SB_DATA,    // inside IAC SB ... IAC SE
    SB_IAC,     // IAC seen inside a subnegotiation
};

constexpr uint8_t CR = 13;

// Whether a unit of `n` more bytes may wait to be sent: a peer that floods
// requests and never reads the answers gets no more.
bool reply_room(const TelnetCodec& c, size_t n) { return telnet_reply_waiting(c) + n <= TELNET_REPLY_MAX; }

void put_command(TelnetCodec& c, uint8_t verb, uint8_t option) {
    if (!reply_room(c, 3)) return;
    c.reply.push_back(TELNET_IAC);
    c.reply.push_back(verb);
    c.reply.push_back(option);
}

// The options we take: `ours` true for our side (WILL), false for the
// peer's (DO).
bool wanted(const TelnetCodec& c, uint8_t option, bool ours) {
    if (option == TELNET_BINARY || option == TELNET_SGA) return true;
    return ours && option == TELNET_COM_PORT && c.client;
}

TelnetSide* side_of(TelnetCodec& c, uint8_t option, bool ours) {
    switch (option) {
    case TELNET_BINARY:
        return ours ? &c.us_binary : &c.him_binary;
    case TELNET_SGA:
        return ours ? &c.us_sga : &c.him_sga;
    case TELNET_COM_PORT:
        return ours ? &c.us_com_port : nullptr;
    default:
        return nullptr;
    }
}

// WILL/WONT (the peer's side) or DO/DONT (ours) for `option` (RFC 1143).
void negotiate(TelnetCodec& c, uint8_t verb, uint8_t option) {
    const bool ours = verb == TELNET_DO || verb == TELNET_DONT;
    const bool yes = verb == TELNET_WILL || verb == TELNET_DO;
    const uint8_t agree = ours ? TELNET_WILL : TELNET_DO;
    const uint8_t refuse = ours ? TELNET_WONT : TELNET_DONT;
    if (ours && option == TELNET_COM_PORT) c.com_port_answered = true;
    TelnetSide* side = side_of(c, option, ours);
    if (!side) {
        // An option we never take: refused, and its end needs no answer.
        if (yes) put_command(c, refuse, option);
        return;
    }
    switch (*side) {
    case TelnetSide::no:
        if (yes) {
            if (wanted(c, option, ours)) {
                *side = TelnetSide::yes;
                put_command(c, agree, option);
            } else {
                put_command(c, refuse, option);
            }
        }
        break;
    case TelnetSide::yes:
        if (!yes) {
            *side = TelnetSide::no;
            put_command(c, refuse, option);
        }
        break;
    case TelnetSide::want_yes:
        *side = yes ? TelnetSide::yes : TelnetSide::no;
        if (!yes && option == TELNET_BINARY) c.binary_refused = true;
        break;
    case TelnetSide::want_no:
        *side = TelnetSide::no;
        break;
    }
}

void ask(TelnetCodec& c, uint8_t verb, uint8_t option) {
    TelnetSide* side = side_of(c, option, verb == TELNET_WILL);
    if (!side || *side != TelnetSide::no) return;
    *side = TelnetSide::want_yes;
    put_command(c, verb, option);
}

uint32_t big_endian(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A whole subnegotiation, c.sb[0..sb_length), the option byte first.
void subnegotiation(TelnetCodec& c) {
    if (c.sb_overflow || c.sb_length < 2 || c.sb[0] != TELNET_COM_PORT || !c.client) return;
    const uint8_t command = c.sb[1];
    const uint8_t* value = c.sb + 2;
    const int length = c.sb_length - 2;
    if (command < COM_SERVER) return;  // a client's command: not for us
    ++c.answers;
    switch (command - COM_SERVER) {
    case COM_SET_BAUDRATE:
        if (length == 4) c.baud_answered = big_endian(value);
        break;
    case COM_NOTIFY_MODEMSTATE:
        if (length >= 1) {
            c.modem_state = value[0];
            c.modem_state_known = true;
        }
        break;
    case COM_SET_MODEMSTATE_MASK:
        c.modem_mask_answered = true;
        break;
    case COM_SIGNATURE:
        // An empty signature from the server asks for ours.
        // One answer waits at most: the same request again adds nothing.
        if (length == 0 && c.signature_end <= c.reply_sent) {
            static const char name[] = "pcord";
            const size_t before = c.reply.size();
            telnet_com_request(c, COM_SIGNATURE, reinterpret_cast<const uint8_t*>(name), int(sizeof name) - 1);
            if (c.reply.size() != before) c.signature_end = c.reply.size();
        }
        break;
    default:
        break;  // the settings' echoes, line state, flow control suspend/resume
    }
}

void sb_add(TelnetCodec& c, uint8_t byte) {
    if (c.sb_length < TELNET_SB_MAX)
        c.sb[c.sb_length++] = byte;
    else
        c.sb_overflow = true;
}

// A command byte after IAC (outside a subnegotiation).
void command(TelnetCodec& c, uint8_t byte) {
    switch (byte) {
    case TELNET_WILL:
    case TELNET_WONT:
    case TELNET_DO:
    case TELNET_DONT:
        c.verb = byte;
        c.state = OPTION;
        return;
    case TELNET_SB:
        c.sb_length = 0;
        c.sb_overflow = false;
        c.state = SB_DATA;
        return;
    default:
        // NOP, DM, BRK, IP, AO, AYT, EC, EL, GA, a stray SE: nothing to do.
        c.state = DATA;
        return;
    }
}

}  // namespace

void telnet_start(TelnetCodec& c, bool client) {
    c = TelnetCodec{};
    c.client = client;
    ask(c, TELNET_WILL, TELNET_BINARY);
    ask(c, TELNET_DO, TELNET_BINARY);
    ask(c, TELNET_WILL, TELNET_SGA);
    ask(c, TELNET_DO, TELNET_SGA);
    if (client) ask(c, TELNET_WILL, TELNET_COM_PORT);
}

bool telnet_binary(const TelnetCodec& c) { return c.us_binary == TelnetSide::yes && c.him_binary == TelnetSide::yes; }

bool telnet_settled(const TelnetCodec& c) {
    const auto open = [](TelnetSide s) { return s == TelnetSide::want_yes || s == TelnetSide::want_no; };
    return !open(c.us_binary) && !open(c.him_binary) && !open(c.us_sga) && !open(c.him_sga) && !open(c.us_com_port);
}

bool telnet_com_port(const TelnetCodec& c) { return c.client && c.us_com_port == TelnetSide::yes; }

int telnet_decode(TelnetCodec& c, uint8_t* bytes, int n) {
    int out = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        switch (c.state) {
        case DATA:
            if (b == TELNET_IAC) {
                c.state = AFTER_IAC;
                break;
            }
            // Not binary: CR NUL stands for a CR alone.
            if (!(b == 0 && c.after_cr && c.him_binary != TelnetSide::yes)) bytes[out++] = b;
            c.after_cr = b == CR;
            break;
        case AFTER_IAC:
            if (b == TELNET_IAC) {
                bytes[out++] = b;
                c.after_cr = false;
                c.state = DATA;
            } else if (b >= TELNET_SE) {
                command(c, b);
            } else {
                // IAC before a byte that is no command: the byte is kept.
                bytes[out++] = b;
                c.after_cr = b == CR;
                c.state = DATA;
            }
            break;
        case OPTION:
            negotiate(c, c.verb, b);
            c.state = DATA;
            break;
        case SB_DATA:
            if (b == TELNET_IAC)
                c.state = SB_IAC;
            else
                sb_add(c, b);
            break;
        case SB_IAC:
            if (b == TELNET_IAC) {
                sb_add(c, b);
                c.state = SB_DATA;
            } else if (b == TELNET_SE) {
                subnegotiation(c);
                c.state = DATA;
            } else {
                // A command inside: the subnegotiation was cut short and is
                // dropped; the command counts.
                c.state = DATA;
                if (b >= TELNET_SE) {
                    command(c, b);
                } else {
                    bytes[out++] = b;
                    c.after_cr = b == CR;
                }
            }
            break;
        default:
            c.state = DATA;
            break;
        }
    }
    return out;
}

int telnet_unit_length(const TelnetCodec& c, const uint8_t* data, int n, int i) {
    if (i + 1 < n && data[i] == TELNET_IAC && data[i + 1] == TELNET_IAC) return 2;
    if (c.us_binary != TelnetSide::yes && i + 1 < n && data[i] == CR && data[i + 1] == 0) return 2;
    return 1;
}

int telnet_encode(const TelnetCodec& c, const uint8_t* from, int n, uint8_t* to, int room, int* taken) {
    const bool binary = c.us_binary == TelnetSide::yes;
    int out = 0, i = 0;
    for (; i < n; ++i) {
        const uint8_t b = from[i];
        const bool doubled = b == TELNET_IAC || (!binary && b == CR);
        if (out + (doubled ? 2 : 1) > room) break;
        to[out++] = b;
        if (b == TELNET_IAC)
            to[out++] = TELNET_IAC;
        else if (doubled)
            to[out++] = 0;
    }
    *taken = i;
    return out;
}

size_t telnet_reply_waiting(const TelnetCodec& c) { return c.reply.size() - c.reply_sent; }

void telnet_reply_sent(TelnetCodec& c, size_t n) {
    c.reply_sent += n;
    if (c.reply_sent == c.reply.size()) {
        c.reply.clear();
    } else if (c.reply_sent >= TELNET_REPLY_MAX) {
        // At most TELNET_REPLY_MAX bytes wait: moving them once for every
        // TELNET_REPLY_MAX sent costs a byte moved per byte sent at most.
        c.reply.erase(c.reply.begin(), c.reply.begin() + std::ptrdiff_t(c.reply_sent));
    } else {
        return;
    }
    c.signature_end = c.signature_end > c.reply_sent ? c.signature_end - c.reply_sent : 0;
    c.reply_sent = 0;
}

void telnet_com_request(TelnetCodec& c, uint8_t command_code, const uint8_t* value, int length) {
    if (!telnet_com_port(c)) return;
    size_t unit = 6 + size_t(length);
    for (int i = 0; i < length; ++i) unit += value[i] == TELNET_IAC ? 1 : 0;
    if (!reply_room(c, unit)) return;
    c.reply.push_back(TELNET_IAC);
    c.reply.push_back(TELNET_SB);
    c.reply.push_back(TELNET_COM_PORT);
    c.reply.push_back(command_code);
    for (int i = 0; i < length; ++i) {
        c.reply.push_back(value[i]);
        if (value[i] == TELNET_IAC) c.reply.push_back(TELNET_IAC);
    }
    c.reply.push_back(TELNET_IAC);
    c.reply.push_back(TELNET_SE);
}

void telnet_com_setup(TelnetCodec& c, uint32_t bits_per_second, bool hardware_flow) {
    const uint8_t rate[4] = {uint8_t(bits_per_second >> 24), uint8_t(bits_per_second >> 16),
                             uint8_t(bits_per_second >> 8), uint8_t(bits_per_second)};
    const uint8_t eight = 8, none = COM_PARITY_NONE, one = COM_STOPSIZE_1;
    const uint8_t flow = hardware_flow ? COM_CONTROL_HARDWARE_FLOW : COM_CONTROL_NO_FLOW;
    const uint8_t dtr = COM_CONTROL_DTR_ON, rts = COM_CONTROL_RTS_ON;
    const uint8_t modem_mask = COM_MODEM_DCD, line_mask = 0;
    telnet_com_request(c, COM_SET_BAUDRATE, rate, 4);
    telnet_com_request(c, COM_SET_DATASIZE, &eight, 1);
    telnet_com_request(c, COM_SET_PARITY, &none, 1);
    telnet_com_request(c, COM_SET_STOPSIZE, &one, 1);
    telnet_com_request(c, COM_SET_CONTROL, &flow, 1);
    telnet_com_request(c, COM_SET_CONTROL, &dtr, 1);
    if (!hardware_flow) telnet_com_request(c, COM_SET_CONTROL, &rts, 1);
    telnet_com_request(c, COM_SET_LINESTATE_MASK, &line_mask, 1);
    telnet_com_request(c, COM_SET_MODEMSTATE_MASK, &modem_mask, 1);
}
