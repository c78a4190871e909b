#pragma once
// The command line: pcord [--local] RATE SPEED PORT MODE [FILE...]
#include <cstdint>
#include <string>
#include <vector>

struct CommandLine {
    int32_t port_rate = 0;
    int16_t line_speed = 0;
    int port_number = 0;
    std::string port_path;          // the device to open, or "-"
    bool local = false;             // --local
    char mode = 0;                  // first character of MODE
    std::vector<std::string> files; // arguments from the fifth on
};

enum class ParseResult { run, help, version, usage_error, unknown_speed };

// Reads argv into the command line. On usage_error/unknown_speed `error`
// holds the text to show on standard error.
ParseResult parse_command_line(int argc, const char* const* argv, CommandLine* out, std::string* error);

// The usage text.
const char* usage_text();
