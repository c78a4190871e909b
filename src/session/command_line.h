#pragma once
// The command line: pcord [OPTION...] RATE SPEED PORT MODE [FILE...]
#include <cstdint>
#include <string>
#include <vector>

struct CommandLine {
    int32_t port_rate = 0;
    int16_t line_speed = 0;
    int port_number = 0;
    std::string port_given;          // PORT as typed, from its third character
    std::string port_path;           // the device to open, "-", "tcp:..." or "telnet:..."
    bool port_must_exist = false;    // a path or device name the user typed
    bool local = false;              // --local
    bool quiet = false;              // --quiet: nothing on the terminal
    int32_t retries = 0;             // --retries N: failed frames in a row a receiver allows; 0: the default
    char mode = 0;                   // first character of MODE
    std::vector<std::string> files;  // arguments from the fifth on
};

enum class ParseResult { run, help, version, list_ports, usage_error, unknown_speed };

// Reads argv into the command line. Options ("--" and a letter) may stand
// anywhere before MODE; an unknown one is a usage error naming it. A rate
// of no number, or of 0 or less ("-Lfoo", "-L0"), a --retries without a
// whole number from 4 to 1000, a TCP line without its port ("-Ptcp:HOST")
// or with a port that is no number from 1 to 65535 (a service name only
// where it connects) are usage errors. On usage_error/unknown_speed
// `error` holds the text to show on standard error. It does not look at
// the file system: check_port_path() does.
ParseResult parse_command_line(int argc, const char* const* argv, CommandLine* out, std::string* error);

// What PORT (the text after "-P") names:
//   one character   2: /dev/ttyS1, anything else /dev/ttyS0
//   "-"             standard input and output
//   "tcp:...", "telnet:..."  passed on whole (the port layer reads them)
//   with a '/'      that path
//   anything else   a device name under /dev ("ttyUSB0": /dev/ttyUSB0)
// Empty text: no port (a usage error).
std::string port_path_of(const std::string& port, bool* must_exist);

// For a path or device name the user typed: false and a message naming
// what was tried when it does not exist. For a TCP line whose port is a
// service name: false and the bad TCP line message when the system knows
// no such service.
bool check_port_path(const CommandLine& line, std::string* error);

// The usage text (--help).
const char* usage_text();
