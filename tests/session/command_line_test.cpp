#include "session/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Parsed {
    ParseResult result;
    CommandLine line;
    std::string error;
};

Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "pcord");
    Parsed p{};
    p.result = parse_command_line(int(args.size()), args.data(), &p.line, &p.error);
    return p;
}

struct Case {
    std::vector<const char*> args;
    int32_t port_rate;
    int16_t line_speed;
    const char* path;
    char mode;
};

class CommandLineTable : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTable, ReadsEachArgumentAtItsCharacter) {
    const Case& c = GetParam();
    Parsed p = parse(c.args);
    ASSERT_EQ(p.result, ParseResult::run) << p.error;
    EXPECT_EQ(p.line.port_rate, c.port_rate);
    EXPECT_EQ(p.line.line_speed, c.line_speed);
    EXPECT_EQ(p.line.port_path, c.path);
    EXPECT_EQ(p.line.mode, c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTable,
    ::testing::Values(
        Case{{"-L19200", "-B2400", "-P1", "S"}, 19200, 2400, "/dev/ttyS0", 'S'},
        Case{{"-l9600", "-b19200", "-P2", "r"}, 9600, 19200, "/dev/ttyS1", 'r'},
        Case{{"-X19200", "-B300", "-P0", "R"}, 0, 300, "/dev/ttyS0", 'R'},
        Case{{"-L 38400", "-B1200", "-P3", "s"}, 38400, 1200, "/dev/ttyS0", 's'},
        Case{{"-L-5x", "-B4800", "-PA", "X"}, -5, 4800, "/dev/ttyS0", 'X'},
        Case{{"xx", "..9600", "..2", "Receive"}, 0, 9600, "/dev/ttyS1", 'R'},
        Case{{"-L", "-B19200", "-P/dev/ttyUSB0", "S"}, 0, 19200, "/dev/ttyUSB0", 'S'},
        Case{{"-L", "-B2400", "-P/dev/pts/7", "S"}, 0, 2400, "/dev/pts/7", 'S'},
        Case{{"-L", "-B2400", "-P-", "R"}, 0, 2400, "-", 'R'},
        Case{{"-", "-B2400", "-P1", ""}, 0, 2400, "/dev/ttyS0", 0}));

TEST(CommandLine, FilesFollowTheFourthArgument) {
    Parsed p = parse({"-L", "-B2400", "-P1", "S", "a.txt", "*.c", "--local"});
    ASSERT_EQ(p.result, ParseResult::run);
    EXPECT_EQ(p.line.files, (std::vector<std::string>{"a.txt", "*.c", "--local"}));
    EXPECT_FALSE(p.line.local);
}

TEST(CommandLine, LongOptionsComeFirst) {
    EXPECT_EQ(parse({"--help"}).result, ParseResult::help);
    EXPECT_EQ(parse({"--version"}).result, ParseResult::version);
    Parsed p = parse({"--local", "-L", "-B2400", "-P1", "R"});
    ASSERT_EQ(p.result, ParseResult::run);
    EXPECT_TRUE(p.line.local);
    EXPECT_EQ(parse({"--bogus", "-L", "-B2400", "-P1", "R"}).result, ParseResult::usage_error);
}

TEST(CommandLine, ShortOrMissingArgumentsAreAUsageError) {
    EXPECT_EQ(parse({}).result, ParseResult::usage_error);
    EXPECT_EQ(parse({"-L", "-B2400", "-P1"}).result, ParseResult::usage_error);
    EXPECT_EQ(parse({"-L", "-B", "-P1", "S"}).result, ParseResult::usage_error);
    EXPECT_EQ(parse({"-L", "-B2400", "-P", "S"}).result, ParseResult::usage_error);
    EXPECT_FALSE(parse({"-L", "-B2400", "-P", "S"}).error.empty());
}

TEST(CommandLine, UnknownSpeedNamesTheSixSpeeds) {
    Parsed p = parse({"-L", "-B57600", "-P1", "S"});
    EXPECT_EQ(p.result, ParseResult::unknown_speed);
    for (const char* s : {"300", "1200", "2400", "4800", "9600", "19200"}) EXPECT_NE(p.error.find(s), std::string::npos);
    EXPECT_EQ(parse({"-L", "-B24000", "-P1", "S"}).result, ParseResult::unknown_speed);
}

}  // namespace
