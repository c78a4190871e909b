/*
 * Turns the argument list into a filled Options and holds the text printed for --help.
 * options_parse cuts each argument into a name and a value, looks the name up in a table of rules
 * and hands the value to that rule's setter, which checks it and stores it. The setters build on a
 * few strict number parsers, and fault settings pass through a step that peels off a direction
 * prefix. Fields that no option touches keep the defaults the caller's Options came with. The one
 * check that spans two options runs after the loop, when both have had their chance to appear.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Accepts a finite number of zero or more that fills the whole text, and leaves *out alone
// otherwise. The empty text needs its own test: strtod would return 0 with end on the terminator,
// which looks like a good parse.
bool parse_double(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // errno catches values out of range, *end trailing characters as in "5s", and isfinite the
    // words "inf" and "nan", which strtod takes as numbers.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
    *out = v;
    return true;
}

// Whole decimal numbers from 0 up to the int64_t limit. Base 10 is fixed, so "0x10" stops at the x
// and is refused. *out is written only on success, which lets a setter pass an Options field
// directly.
bool parse_count(const std::string& text, int64_t* out) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

// Splits "[ab:|ba:]VALUE" into the directions it names and the value.
bool split_direction(const std::string& text, bool which[2], std::string* value) {
    // Without a prefix the value applies to both directions; a prefix then switches the other one
    // off.
    which[DIR_AB] = which[DIR_BA] = true;
    *value = text;
    // "ab:0.5" leaves only DIR_AB set and the value "0.5", while "xy:0.5" is refused. A bare "ab:"
    // is too short to be split and reaches the number parser whole, which rejects it.
    if (text.size() > 3 && text[2] == ':') {
        const std::string dir = text.substr(0, 2);
        if (dir == "ab")
            which[DIR_BA] = false;
        else if (dir == "ba")
            which[DIR_AB] = false;
        else
            return false;
        *value = text.substr(3);
    }
    return true;
}

// One option with a value: its name and how the value is taken. Each
// setter returns false for a value it does not accept.
struct OptionRule {
    const char* name;
    bool (*set)(const std::string& value, Options* options);
};

// Zero is let through because it means unpaced.
bool set_rate(const std::string& value, Options* o) {
    int64_t count = 0;
    if (!parse_count(value, &count) || count > 100000000) return false;
    o->rate = count;
    return true;
}

// An empty path is refused here because an empty string in Options::link stands for no link.
bool set_link(const std::string& value, std::string* link) {
    if (value.empty()) return false;
    *link = value;
    return true;
}

// Base 0 lets the seed be written in decimal, in hex with 0x, or in octal with a leading 0, so
// "010" is 8.
bool set_seed(const std::string& value, Options* o) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    // The sign is tested by hand because strtoull accepts "-1" and wraps it to a huge value
    // without setting errno.
    if (value.empty() || value[0] == '-' || errno != 0 || *end != '\0') return false;
    o->seed = v;
    return true;
}

// With positive set, zero is refused too. --hangup-after-seconds uses that, since a stored 0 there
// means never.
bool set_seconds(const std::string& value, double* seconds, bool positive) {
    double number = 0;
    if (!parse_double(value, &number) || (positive && number <= 0)) return false;
    *seconds = number;
    return true;
}

bool set_noise_length(const std::string& value, Options* o) {
    int64_t count = 0;
    if (!parse_count(value, &count) || count < 1 || count > 65536) return false;
    // The upper bound just checked makes the narrowing lossless.
    o->noise_length = int32_t(count);
    return true;
}

// 0 is a valid count and differs from the default -1, which means never.
bool set_hangup_bytes(const std::string& value, Options* o) { return parse_count(value, &o->hangup_after_bytes); }

// A fault of one direction or both: "[ab:|ba:]VALUE".
template <typename T>
bool set_fault(const std::string& text, Options* o, T DirectionFaults::*field, bool (*parse)(const std::string&, T*)) {
    bool which[2];
    std::string value;
    T parsed{};
    // The value is parsed into a local first, so a bad one changes neither direction.
    if (!split_direction(text, which, &value) || !parse(value, &parsed)) return false;
    // d doubles as DIR_AB and DIR_BA. Only the named directions are written, so options add up
    // from left to right: "--ber 0.1 --ber ab:0" ends with 0 for ab and 0.1 for ba.
    for (int d = 0; d < 2; ++d)
        if (which[d]) o->faults[d].*field = parsed;
    return true;
}

// *out may already hold a number above 1 when this returns false; set_fault discards it in that
// case.
bool parse_probability(const std::string& text, double* out) { return parse_double(text, out) && *out <= 1; }

// Lambdas without captures convert to the plain function pointer in OptionRule. Names are compared
// whole, so the order of entries has no effect as long as names stay unique. --help is not listed
// because it takes no value; options_parse handles it before the lookup.
const OptionRule rules[] = {
    {"--rate", set_rate},
    {"--link-a", [](const std::string& v, Options* o) { return set_link(v, &o->link[0]); }},
    {"--link-b", [](const std::string& v, Options* o) { return set_link(v, &o->link[1]); }},
    {"--seed", set_seed},
    {"--max-seconds", [](const std::string& v, Options* o) { return set_seconds(v, &o->max_seconds, false); }},
    {"--capture", [](const std::string& v, Options* o) { return o->capture = v, true; }},
    {"--dump", [](const std::string& v, Options* o) { return o->dump = v, true; }},
    {"--ber", [](const std::string& v,
                 Options* o) { return set_fault(v, o, &DirectionFaults::bit_error_rate, parse_probability); }},
    {"--drop",
     [](const std::string& v, Options* o) { return set_fault(v, o, &DirectionFaults::drop_rate, parse_probability); }},
    {"--noise-interval",
     [](const std::string& v, Options* o) { return set_fault(v, o, &DirectionFaults::noise_interval, parse_double); }},
    {"--noise-length", set_noise_length},
    {"--stall-after",
     [](const std::string& v, Options* o) { return set_fault(v, o, &DirectionFaults::stall_after, parse_count); }},
    {"--stall-seconds", [](const std::string& v, Options* o) { return set_seconds(v, &o->stall_seconds, false); }},
    {"--hangup-after-bytes", set_hangup_bytes},
    {"--damage",
     [](const std::string& v, Options* o) {
         DamageTarget target;
         if (!damage_parse(v.c_str(), &target)) return false;
         // Appends where the other setters overwrite, so each --damage adds a target.
         o->damage.push_back(target);
         return true;
     }},
    {"--hangup-after-seconds",
     [](const std::string& v, Options* o) { return set_seconds(v, &o->hangup_after_seconds, true); }},
};

// Returns a pointer into the static table, or nullptr for an unknown name. Abbreviations such as
// "--see" do not match.
const OptionRule* rule_for(const std::string& name) {
    for (const OptionRule& rule : rules)
        if (name == rule.name) return &rule;
    return nullptr;
}

}  // namespace

// Stops at the first error. Settings stored before it stay in *options, so the result is meant to
// be used only after a return of 0.
int options_parse(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        // Kept apart from value.empty() so that "--capture=" counts as an empty value given, and
        // does not swallow the next argument.
        bool has_value = false;
        const size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            // The split is at the first '=', so the value may contain more of them. It must be
            // taken before name is shortened: afterwards eq + 1 would lie past the end and substr
            // would throw.
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            options->help = true;
            // Parsing goes on after --help, so a later bad option still makes the call fail.
            continue;
        }
        const OptionRule* rule = rule_for(name);
        if (!rule) {
            *error = "unknown option " + name;
            return -1;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return -1;
            }
            // The next argument is taken whatever it looks like: in "--rate --seed", set_rate gets
            // "--seed" and refuses it. Advancing i keeps the value from being read as an option.
            value = argv[++i];
        }
        if (!rule->set(value, options)) {
            *error = "bad value for " + name + ": " + value;
            return -1;
        }
    }
    // The test is >= 0 because a stall after 0 bytes is a valid setting and -1 means off.
    const bool stall = options->faults[0].stall_after >= 0 || options->faults[1].stall_after >= 0;
    // Fails when exactly one half is present. "--stall-after 100" alone compares true with false
    // and is refused; with neither option both sides are false and pass. "--stall-seconds 0"
    // counts as not given.
    if (stall != (options->stall_seconds > 0)) {
        *error = "--stall-after and --stall-seconds go together";
        return -1;
    }
    return 0;
}

// Returns a string literal, so the caller has nothing to free. The defaults quoted in it (19200,
// 1, 8) repeat the initialisers in options.h, and its option names repeat the rules table; a
// change to either has to be made here as well.
const char* options_help() {
    return "usage: nullmodem [options]\n"
           "       nullmodem --dump FILE\n"
           "\n"
           "A virtual null-modem cable: two linked pseudo-terminals, A and B. Bytes written\n"
           "on one side arrive on the other, paced like a serial line, with faults on demand.\n"
           "On start the slave path of side A, then of side B, is printed on standard output,\n"
           "one per line. At exit one line of counts goes to standard error:\n"
           "  nullmodem: ab relayed=N flipped=N dropped=N inserted=N; ba relayed=N ...\n"
           "(relayed: bytes taken from the sending side; flipped: bytes delivered with bits\n"
           "flipped; dropped: bytes lost; inserted: noise bytes). It exits when both sides\n"
           "have closed after at least one was opened, after --max-seconds, after a hang-up,\n"
           "or on SIGINT/SIGTERM/SIGHUP; exit code 0, or 2 for a bad command line, 1 when the\n"
           "line cannot be set up.\n"
           "\n"
           "Options (DIR is ab for A->B or ba for B->A; without DIR a fault applies both ways):\n"
           "  --rate BITS          line rate in bit/s, 10 bit times per character (default\n"
           "                       19200); 0 = unpaced, as fast as the ptys go\n"
           "  --link-a PATH        make PATH a symlink to side A's slave (an existing symlink\n"
           "  --link-b PATH        is replaced); removed at exit\n"
           "  --seed N             seed of every random fault (default 1): same seed, same\n"
           "                       input, same faults\n"
           "  --max-seconds S      exit after S seconds\n"
           "  --capture FILE       record both directions with timestamps (see --dump)\n"
           "  --ber [DIR:]P        flip each bit with probability P (bit error rate)\n"
           "  --drop [DIR:]P       lose each byte with probability P\n"
           "  --noise-interval [DIR:]S\n"
           "                       insert a burst of random bytes every S seconds on average\n"
           "  --noise-length N     a noise burst has 1 to N bytes (default 8)\n"
           "  --stall-after [DIR:]N --stall-seconds S\n"
           "                       after N bytes have crossed, the direction takes nothing for\n"
           "                       S seconds (a modem holding CTS low: the writer backs up)\n"
           "  --hangup-after-bytes N\n"
           "                       hang up once N bytes have crossed (both directions counted\n"
           "                       together): both sides see end of file / EIO / POLLHUP\n"
           "  --hangup-after-seconds S\n"
           "                       hang up S seconds after start\n"
           "  --damage UNIT:N      flip the top bit of the last byte of the Nth UNIT of its\n"
           "                       direction (repeatable), recognised in the stream; UNIT:\n"
           "                       ab: hail (every HAIL, also the batch end's), header\n"
           "                       (frame 0 of 46 bytes), frame (a data frame), size-notice,\n"
           "                       eot (a file's EOT, also one sent again), recovery-call,\n"
           "                       batch-end (the EOT of HAIL EOT); ba: resend-request (also\n"
           "                       the start signal \"C\" 00 FF), completion-ack,\n"
           "                       ready-signal, batch-end-answer (ACK 00 FF after \"C\" 00 FF).\n"
           "                       Meant for payloads that do not look like the protocol.\n"
           "                       The damaged byte counts as flipped; the capture has an\n"
           "                       event DIR-damage:UNIT:N\n"
           "  --dump FILE          print a capture as frames and control bytes in hex\n"
           "  --help               this text\n"
           "\n"
           "Like a real port, a writer gets only about 4 KB ahead of the line: its output is\n"
           "stopped (tcflow) while that much waits, and what waits stays in the kernel. The\n"
           "stop acts between writes: one write() larger than the room left goes through\n"
           "whole (a pty takes up to about 18 KB at once).\n"
           "\n"
           "Capture format (text, one record per line):\n"
           "  nullmodem-capture 1 rate=BITS          first line\n"
           "  SECONDS DIR KIND HEX                   bytes: SECONDS since start (6 decimals),\n"
           "                                         DIR ab or ba, KIND D (data delivered,\n"
           "                                         after bit flips), N (noise delivered) or\n"
           "                                         X (dropped, not delivered), HEX the bytes\n"
           "                                         as lower-case hex pairs without spaces\n"
           "  SECONDS ev WORD                        an event: a-open, a-close, b-open, b-close,\n"
           "                                         ab-stall, ab-resume, ba-stall, ba-resume,\n"
           "                                         hangup, end, ab-damage:UNIT:N, ba-damage:...,\n"
           "                                         ab-flip:N, ba-flip:N (N bytes just delivered\n"
           "                                         had bits flipped by --ber)\n";
}
