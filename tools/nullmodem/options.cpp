#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool parse_double(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
    *out = v;
    return true;
}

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
    which[DIR_AB] = which[DIR_BA] = true;
    *value = text;
    if (text.size() > 3 && text[2] == ':') {
        const std::string dir = text.substr(0, 2);
        if (dir == "ab") which[DIR_BA] = false;
        else if (dir == "ba") which[DIR_AB] = false;
        else return false;
        *value = text.substr(3);
    }
    return true;
}

}  // namespace

int options_parse(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool has_value = false;
        const size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            options->help = true;
            continue;
        }
        static const char* const with_value[] = {
            "--rate", "--link-a", "--link-b", "--seed", "--max-seconds", "--capture", "--ber", "--drop",
            "--noise-interval", "--noise-length", "--stall-after", "--stall-seconds",
            "--hangup-after-bytes", "--hangup-after-seconds", "--dump"};
        bool known = false;
        for (const char* w : with_value) known = known || name == w;
        if (!known) {
            *error = "unknown option " + name;
            return -1;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return -1;
            }
            value = argv[++i];
        }
        const std::string bad = "bad value for " + name + ": " + value;
        int64_t count = 0;
        double number = 0;
        if (name == "--rate") {
            if (!parse_count(value, &count) || count > 100000000) { *error = bad; return -1; }
            options->rate = count;
        } else if (name == "--link-a" || name == "--link-b") {
            if (value.empty()) { *error = bad; return -1; }
            options->link[name == "--link-a" ? 0 : 1] = value;
        } else if (name == "--seed") {
            char* end = nullptr;
            errno = 0;
            const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
            if (value.empty() || value[0] == '-' || errno != 0 || *end != '\0') { *error = bad; return -1; }
            options->seed = v;
        } else if (name == "--max-seconds") {
            if (!parse_double(value, &number)) { *error = bad; return -1; }
            options->max_seconds = number;
        } else if (name == "--capture") {
            options->capture = value;
        } else if (name == "--dump") {
            options->dump = value;
        } else if (name == "--noise-length") {
            if (!parse_count(value, &count) || count < 1 || count > 65536) { *error = bad; return -1; }
            options->noise_length = int32_t(count);
        } else if (name == "--stall-seconds") {
            if (!parse_double(value, &number)) { *error = bad; return -1; }
            options->stall_seconds = number;
        } else if (name == "--hangup-after-bytes") {
            if (!parse_count(value, &count)) { *error = bad; return -1; }
            options->hangup_after_bytes = count;
        } else if (name == "--hangup-after-seconds") {
            if (!parse_double(value, &number) || number <= 0) { *error = bad; return -1; }
            options->hangup_after_seconds = number;
        } else {
            bool which[2];
            std::string v;
            if (!split_direction(value, which, &v)) { *error = bad; return -1; }
            if (name == "--stall-after") {
                if (!parse_count(v, &count)) { *error = bad; return -1; }
            } else if (!parse_double(v, &number) ||
                       ((name == "--ber" || name == "--drop") && number > 1)) {
                *error = bad;
                return -1;
            }
            for (int d = 0; d < 2; ++d) {
                if (!which[d]) continue;
                DirectionFaults& f = options->faults[d];
                if (name == "--ber") f.bit_error_rate = number;
                else if (name == "--drop") f.drop_rate = number;
                else if (name == "--noise-interval") f.noise_interval = number;
                else f.stall_after = count;
            }
        }
    }
    const bool stall = options->faults[0].stall_after >= 0 || options->faults[1].stall_after >= 0;
    if (stall != (options->stall_seconds > 0)) {
        *error = "--stall-after and --stall-seconds go together";
        return -1;
    }
    return 0;
}

const char* options_help() {
    return
        "usage: nullmodem [options]\n"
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
        "                                         hangup, end\n";
}
