#include "session/command_line.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

const char* const speed_table[] = {"300", "1200", "2400", "4800", "9600", "19200", ""};

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// The decimal number at the start of text: leading blanks and a sign allowed,
// reading stops at the first non-digit. Saturates instead of overflowing.
int32_t leading_number(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT32_MAX) value = INT32_MAX;
    }
    return int32_t(negative ? -value : value);
}

}  // namespace

const char* usage_text() {
    return "usage: pcord [--local] RATE SPEED PORT MODE [FILE...]\n"
           "  RATE   -Ln: program the port at n bit/s instead of SPEED (e.g. -L19200);\n"
           "         any other text (e.g. -X) uses SPEED\n"
           "  SPEED  -Bs: the line speed, s one of 300 1200 2400 4800 9600 19200\n"
           "         (up to 2400: \"CRC\" mode, 512-byte blocks; above: \"ARQ\", 16384)\n"
           "  PORT   -P1 /dev/ttyS0, -P2 /dev/ttyS1, -P/dev/ttyUSB0 a device path,\n"
           "         -P- the line is standard input and standard output\n"
           "  MODE   S send the FILEs (patterns with * and ? are expanded),\n"
           "         R receive into the current directory\n"
           "  --local  a three-wire line: no carrier detect, no RTS/CTS\n"
           "  --help, --version\n";
}

ParseResult parse_command_line(int argc, const char* const* argv, CommandLine* out, std::string* error) {
    CommandLine line;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(option, "--help") == 0) return ParseResult::help;
        if (std::strcmp(option, "--version") == 0) return ParseResult::version;
        if (std::strcmp(option, "--local") == 0) {
            line.local = true;
            continue;
        }
        *error = std::string("pcord: unknown option ") + option + "\n" + usage_text();
        return ParseResult::usage_error;
    }
    const int positional = argc - i;
    if (positional < 4 || std::strlen(argv[i + 1]) < 3 || std::strlen(argv[i + 2]) < 3) {
        *error = usage_text();
        return ParseResult::usage_error;
    }
    const char* rate = argv[i];
    const char* speed = argv[i + 1] + 2;
    const char* port = argv[i + 2] + 2;
    const char* mode = argv[i + 3];

    if (std::strlen(rate) >= 2 && std::toupper(static_cast<unsigned char>(rate[1])) == 'L')
        line.port_rate = leading_number(rate + 2);

    bool matched = false;
    for (const char* const* row = speed_table; **row; ++row) {
        if (equal_ignoring_case(speed, *row)) {
            line.line_speed = int16_t(std::atoi(*row));
            matched = true;
        }
    }
    if (!matched) {
        *error = std::string("pcord: unknown line speed \"") + speed +
                 "\": use one of 300, 1200, 2400, 4800, 9600, 19200\n";
        return ParseResult::unknown_speed;
    }

    line.port_number = std::isdigit(static_cast<unsigned char>(port[0])) ? port[0] - '0' : 0;
    if (std::strcmp(port, "-") == 0 || std::strchr(port, '/') || std::strncmp(port, "tcp:", 4) == 0)
        line.port_path = port;
    else
        line.port_path = line.port_number == 2 ? "/dev/ttyS1" : "/dev/ttyS0";

    line.mode = mode[0];
    for (int k = i + 4; k < argc; ++k) line.files.emplace_back(argv[k]);
    *out = std::move(line);
    return ParseResult::run;
}
