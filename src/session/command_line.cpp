#include "session/command_line.h"

#include <netdb.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

const char* const speed_table[] = {"300", "1200", "2400", "4800", "9600", "19200", ""};

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    // The loop also ends when just one string runs out, so "120" against "1200" gets here and
    // compares NUL with '0'.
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
        // Clamping after each digit keeps the next step at no more than ten times INT32_MAX plus
        // 9, well inside int64_t; "9999999999" gives 2147483647.
        if (value > INT32_MAX) value = INT32_MAX;
    }
    return int32_t(negative ? -value : value);
}

// The rate of "-Ln": a positive number, read as leading_number reads it.
// False for a text with no number or one of 0 or less.
bool read_port_rate(const char* text, int32_t* rate) {
    // Skips the same blanks and sign as leading_number, so text without a digit is refused before
    // *rate is written. "-5" does write -5 and is then refused by the last test.
    const char* digits = text;
    while (*digits == ' ' || *digits == '\t') ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
    *rate = leading_number(text);
    return *rate > 0;
}

// The TCP port of "tcp:HOST:PORT", "tcp::PORT" or "tcp::PORT@ADDR" (the
// same after "telnet:"): the text after the last colon, the address to
// listen on aside. Empty when there is none, or when that colon lies
// inside an IPv6 host's brackets or one is left open.
std::string tcp_service(const std::string& port) {
    std::string rest = port.substr(port.find(':') + 1);
    if (rest.rfind(':', 0) == 0) rest = rest.substr(0, rest.find('@'));
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return "";
    const std::string host = rest.substr(0, colon);
    std::string service = rest.substr(colon + 1);
    if (service.find_first_of("[]") != std::string::npos) return "";
    if (!host.empty() && host.front() == '[' && host.find(']') == std::string::npos) return "";
    return service;
}

bool all_digits(const std::string& text) { return text.find_first_not_of("0123456789") == std::string::npos; }

// A port number from 1 to 65535; a service name (such as "telnet") only
// where it connects, and only one the system knows: check_port_path looks
// it up, so that a typing error is told as a bad TCP line rather than in
// the resolver's words.
bool tcp_form_ok(const std::string& port) {
    const std::string service = tcp_service(port);
    if (service.empty()) return false;
    const bool listening = port[port.find(':') + 1] == ':';
    if (!all_digits(service)) return !listening;  // listening takes a number
    if (service.size() > 5) return false;
    const int number = std::atoi(service.c_str());
    return number >= 1 && number <= 65535;
}

std::string bad_tcp_line(const std::string& port) {
    const bool tcp = port.rfind("tcp:", 0) == 0;
    const std::string prefix = tcp ? "tcp:" : "telnet:";
    return std::string("pcord: bad ") + (tcp ? "TCP" : "telnet") + " line \"-P" + port + "\": expected -P" + prefix +
           "HOST:PORT or -P" + prefix + ":PORT\n";
}

// "--retries N" or "--retries=N": a whole number from the default to the
// most. *at moves past a value that was the next argument.
bool read_retries(int argc, const char* const* argv, int* at, int32_t* retries) {
    const char* option = argv[*at];
    const char* value = nullptr;
    if (std::strncmp(option, "--retries=", 10) == 0) {
        value = option + 10;
    } else if (*at + 1 < argc) {
        value = argv[++*at];
    }
    if (!value || !*value || std::strlen(value) > 4 || std::strspn(value, "0123456789") != std::strlen(value))
        return false;
    *retries = std::atoi(value);
    return *retries >= 4 && *retries <= 1000;
}

const char* const PORT_FORMS =
    "a port is 1, 2, -, a device name such as ttyUSB0, a path, tcp:HOST:PORT or telnet:HOST:PORT";

}  // namespace

const char* usage_text() {
    return "usage: pcord [OPTION...] RATE SPEED PORT MODE [FILE...]\n"
           "  RATE   -Ln: program the port at n bit/s instead of SPEED (e.g. -L19200);\n"
           "         any other text (e.g. -X) uses SPEED\n"
           "  SPEED  -Bs: the line speed, s one of 300 1200 2400 4800 9600 19200\n"
           "         (up to 2400: \"CRC\" mode, 512-byte blocks; above: \"ARQ\", 16384)\n"
           "  PORT   -P1 /dev/ttyS0, -P2 /dev/ttyS1, -PttyUSB0 /dev/ttyUSB0,\n"
           "         -P/dev/ttyUSB0 a path, -P- standard input and output,\n"
           "         -Ptcp:HOST:PORT connect, -Ptcp::PORT listen, -Ptcp::PORT@ADDR\n"
           "         listen on one address; -Ptelnet:HOST:PORT, -Ptelnet::PORT the\n"
           "         same with telnet (RFC 2217 where the server offers it)\n"
           "  MODE   S send the FILEs (patterns with * and ? are expanded),\n"
           "         R receive into the current directory\n"
           "options (anywhere before MODE):\n"
           "  --local       a three-wire line: no carrier detect, no RTS/CTS\n"
           "  --quiet       no status window, no progress, no keyboard\n"
           "  --retries N   receiving: give up after N failed frames in a row, not 4\n"
           "                (N from 4 to 1000; N + 10 before a file's first frame);\n"
           "                a line that brings no frames still ends as without it\n"
           "  --list-ports  print the serial devices found, then exit\n"
           "  --help        print this text, then exit\n"
           "  --version     print the version, then exit\n"
           "exit code: 0 every file went through, 1 otherwise (see pcord(1))\n";
}

std::string port_path_of(const std::string& port, bool* must_exist) {
    *must_exist = false;
    if (port.empty()) return "";
    // Has to come before the one-character rule, which would turn "-" into /dev/ttyS0.
    if (port == "-" || port.rfind("tcp:", 0) == 0 || port.rfind("telnet:", 0) == 0) return port;
    // must_exist stays false here, so check_port_path lets -P1 and -P2 through without looking at
    // the file system.
    if (port.size() == 1) return port[0] == '2' ? "/dev/ttyS1" : "/dev/ttyS0";
    *must_exist = true;
    if (port.find('/') != std::string::npos) return port;
    return "/dev/" + port;
}

bool check_port_path(const CommandLine& line, std::string* error) {
    if (line.port_path.rfind("tcp:", 0) == 0 || line.port_path.rfind("telnet:", 0) == 0) {
        const std::string service = tcp_service(line.port_path);
        if (all_digits(service) || getservbyname(service.c_str(), "tcp") != nullptr) return true;
        *error = bad_tcp_line(line.port_path);
        return false;
    }
    if (!line.port_must_exist) return true;
    std::error_code failure;
    // exists() follows links: a dangling link (an ended null-modem) is missing too.
    if (std::filesystem::exists(line.port_path, failure)) return true;
    *error = "pcord: -P" + line.port_given + ": " + line.port_path + ": " +
             (failure ? failure.message() : std::string("no such file or directory")) + "\n  (" + PORT_FORMS +
             ";\n  pcord --list-ports shows the serial devices)\n";
    return false;
}

ParseResult parse_command_line(int argc, const char* const* argv, CommandLine* out, std::string* error) {
    CommandLine line;
    // RATE, SPEED, PORT and MODE, in order. Options may stand anywhere
    // before MODE: "--" and a letter ("--local"); the four are read from
    // their third character on, so one may begin "--" and a digit
    // ("--19200"). "--" alone ends the options. From MODE on, every word
    // is a file.
    const char* positional[4] = {};
    int taken = 0;
    bool options_ended = false;
    int i = 1;
    for (; i < argc && taken < 4; ++i) {
        const char* option = argv[i];
        const bool named = std::strncmp(option, "--", 2) == 0 && std::isalpha(static_cast<unsigned char>(option[2]));
        if (options_ended || (!named && std::strcmp(option, "--") != 0)) {
            positional[taken++] = option;
            continue;
        }
        if (std::strcmp(option, "--") == 0) {
            options_ended = true;
            continue;
        }
        if (std::strcmp(option, "--help") == 0) return ParseResult::help;
        if (std::strcmp(option, "--version") == 0) return ParseResult::version;
        if (std::strcmp(option, "--list-ports") == 0) return ParseResult::list_ports;
        if (std::strcmp(option, "--local") == 0) {
            line.local = true;
            continue;
        }
        if (std::strcmp(option, "--quiet") == 0) {
            line.quiet = true;
            continue;
        }
        if (std::strcmp(option, "--retries") == 0 || std::strncmp(option, "--retries=", 10) == 0) {
            if (read_retries(argc, argv, &i, &line.retries)) continue;
            *error = std::string("pcord: --retries needs a whole number from 4 to 1000\n") + usage_text();
            return ParseResult::usage_error;
        }
        *error = std::string("pcord: unknown option ") + option + "\n" + usage_text();
        return ParseResult::usage_error;
    }
    if (taken < 4 || std::strlen(positional[1]) < 3 || std::strlen(positional[2]) < 3) {
        *error = usage_text();
        return ParseResult::usage_error;
    }
    const char* rate = positional[0];
    const char* speed = positional[1] + 2;
    const char* port = positional[2] + 2;
    const char* mode = positional[3];

    // "-L" alone names no rate, as any other letter does.
    if (std::strlen(rate) > 2 && std::toupper(static_cast<unsigned char>(rate[1])) == 'L' &&
        !read_port_rate(rate + 2, &line.port_rate)) {
        *error = std::string("pcord: bad port rate \"") + rate + "\": give it in bit/s, e.g. -L19200\n";
        return ParseResult::usage_error;
    }

    bool matched = false;
    for (const char* const* row = speed_table; **row; ++row) {
        if (equal_ignoring_case(speed, *row)) {
            line.line_speed = int16_t(std::atoi(*row));
            matched = true;
        }
    }
    if (!matched) {
        *error =
            std::string("pcord: unknown line speed \"") + speed + "\": use one of 300, 1200, 2400, 4800, 9600, 19200\n";
        return ParseResult::unknown_speed;
    }

    line.port_number = std::isdigit(static_cast<unsigned char>(port[0])) ? port[0] - '0' : 0;
    line.port_given = port;
    line.port_path = port_path_of(port, &line.port_must_exist);
    const bool on_tcp = line.port_path.rfind("tcp:", 0) == 0 || line.port_path.rfind("telnet:", 0) == 0;
    if (on_tcp && !tcp_form_ok(line.port_path)) {
        *error = bad_tcp_line(line.port_path);
        return ParseResult::usage_error;
    }

    line.mode = mode[0];
    for (int k = i; k < argc; ++k) line.files.emplace_back(argv[k]);
    *out = std::move(line);
    return ParseResult::run;
}
