#include "session/command_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "session/port_list.h"
#include "support/common/pty_pair.h"

namespace {

struct Parsed {
    ParseResult result;
    CommandLine line;
    std::string error;
};

Parsed parse(std::vector<const char*> args) {
    // The parser expects the program's name at index 0, as main gets it, so the tests can leave it
    // out.
    args.insert(args.begin(), "pcord");
    // Result, line and error start out zero or empty, so a field the parser leaves alone has a
    // known value.
    Parsed p{};
    p.result = parse_command_line(int(args.size()), args.data(), &p.line, &p.error);
    return p;
}

// The real program with `args`, in a fresh directory: its exit code and
// what it said on standard error; it must write nothing to standard output.
struct Ran {
    std::string dir;
    int code;
    std::string said;
};

Ran run_pcord(const std::vector<std::string>& args) {
    Ran ran{make_temp_dir(), -1, ""};
    const std::string err = ran.dir + "/err";
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ChildOptions options;
    options.stderr_fd = err_fd;
    options.cwd = ran.dir;
    Child child = spawn(pcord_bin(), args, options);
    ran.code = wait_exit(child, 10);
    ::close(err_fd);
    EXPECT_EQ(drain_stdout(child), "");
    std::ifstream in(err);
    ran.said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ran;
}

struct Case {
    std::vector<const char*> args;
    // 0 stands for no port rate given; the line then runs at line_speed.
    int32_t port_rate;
    int16_t line_speed;
    const char* path;
    // The first character of the fourth argument in the case it was typed, or 0 when that argument
    // is empty.
    char mode;
};

class CommandLineTable : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTable, ReadsEachArgumentAtItsCharacter) {
    const Case& c = GetParam();
    Parsed p = parse(c.args);
    // The other fields are only worth comparing after a successful parse, so the test stops here
    // with the parser's own message.
    ASSERT_EQ(p.result, ParseResult::run) << p.error;
    EXPECT_EQ(p.line.port_rate, c.port_rate);
    EXPECT_EQ(p.line.line_speed, c.line_speed);
    EXPECT_EQ(p.line.port_path, c.path);
    EXPECT_EQ(p.line.mode, c.mode);
}

// Values start at the third character. The first argument counts as a rate only with L or l in
// second place, so -X19200 gives 0, while "..9600" and "..2" are read without a look at their
// first two characters. Blanks and a plus before the rate are skipped and text after it is
// ignored: "-L+2400x" is 2400. Of the one-character ports only 2 gives ttyS1; the others shown,
// apart from "-", give ttyS0.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTable,
    ::testing::Values(Case{{"-L19200", "-B2400", "-P1", "S"}, 19200, 2400, "/dev/ttyS0", 'S'},
                      Case{{"-l9600", "-b19200", "-P2", "r"}, 9600, 19200, "/dev/ttyS1", 'r'},
                      Case{{"-X19200", "-B300", "-P0", "R"}, 0, 300, "/dev/ttyS0", 'R'},
                      Case{{"-L 38400", "-B1200", "-P3", "s"}, 38400, 1200, "/dev/ttyS0", 's'},
                      Case{{"-L+2400x", "-B4800", "-PA", "X"}, 2400, 4800, "/dev/ttyS0", 'X'},
                      Case{{"xx", "..9600", "..2", "Receive"}, 0, 9600, "/dev/ttyS1", 'R'},
                      Case{{"-L", "-B19200", "-P/dev/ttyUSB0", "S"}, 0, 19200, "/dev/ttyUSB0", 'S'},
                      Case{{"-L", "-B2400", "-P/dev/pts/7", "S"}, 0, 2400, "/dev/pts/7", 'S'},
                      Case{{"-L", "-B2400", "-P-", "R"}, 0, 2400, "-", 'R'},
                      Case{{"-", "-B2400", "-P1", ""}, 0, 2400, "/dev/ttyS0", 0},
                      Case{{"-X", "-B2400", "-PttyUSB0", "S"}, 0, 2400, "/dev/ttyUSB0", 'S'},
                      Case{{"-X", "-B2400", "-Pserial/by-id/usb-x", "S"}, 0, 2400, "serial/by-id/usb-x", 'S'},
                      Case{{"-X", "-B2400", "-Ptcp:host:2323", "S"}, 0, 2400, "tcp:host:2323", 'S'},
                      Case{{"-X", "-B2400", "-Ptcp::2323", "R"}, 0, 2400, "tcp::2323", 'R'}));

// A rate that is no rate is refused as any other bad argument, before
// anything is opened; so is a TCP line that names no port, in every mode.
TEST(CommandLine, BadRatesAndTcpLinesWithoutAPortAreUsageErrors) {
    struct Bad {
        std::vector<const char*> args;
        const char* said;
    };
    const Bad cases[] = {
        {{"-Lfoo", "-B2400", "-P1", "S"}, "bad port rate \"-Lfoo\""},
        {{"-L0", "-B2400", "-P1", "R"}, "bad port rate \"-L0\""},
        {{"-L-5x", "-B4800", "-PA", "X"}, "bad port rate \"-L-5x\""},
        {{"-l 0019200x", "-B4800", "-P1", "X"}, nullptr},  // leading blanks and zeros: a rate
        {{"-L +", "-B2400", "-P1", "S"}, "bad port rate"},
        {{"-X", "-B2400", "-Ptcp:host", "S"}, "bad TCP line \"-Ptcp:host\""},
        {{"-X", "-B2400", "-Ptcp:host", "R"}, "bad TCP line"},
        {{"-X", "-B2400", "-Ptcp:host", "X"}, "bad TCP line"},
        {{"-X", "-B2400", "-Ptcp:", "S"}, "bad TCP line"},
        {{"-X", "-B2400", "-Ptcp::", "R"}, "bad TCP line"},
        {{"-X", "-B2400", "-Ptcp:host:", "S"}, "bad TCP line"},
        {{"-X", "-B2400", "-Ptcp::0", "R"}, "bad TCP line"},
        {{"-X", "-B2400", "-Ptcp::65536", "R"}, "bad TCP line"},
        {{"-X", "-B2400", "-Ptcp:[::1]", "S"}, "bad TCP line"},
        {{"-X", "-B2400", "-Ptcp:[::1:2323", "S"}, "bad TCP line"},
        {{"-X", "-B2400", "-Ptcp:[::1]:2323", "S"}, nullptr},
        {{"-X", "-B2400", "-Ptcp::65535", "R"}, nullptr},
        {{"-X", "-B2400", "-Ptcp:host:telnet", "S"}, nullptr},  // a service name, looked up before the run
        {{"-X", "-B2400", "-Ptcp::telnet", "R"}, "bad TCP line \"-Ptcp::telnet\""},  // listening takes a number
        {{"-X", "-B2400", "-Ptelnet::x@::1", "R"}, "bad telnet line"},
        {{"-X", "-B2400", "-Ptcp:localhost:99999", "S"}, "bad TCP line"},
    };
    for (const Bad& c : cases) {
        const Parsed p = parse(c.args);
        if (!c.said) {
            EXPECT_EQ(p.result, ParseResult::run) << c.args[0] << " " << c.args[2] << ": " << p.error;
            continue;
        }
        EXPECT_EQ(p.result, ParseResult::usage_error) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(p.error.rfind("pcord: ", 0), 0u) << p.error;
        EXPECT_NE(p.error.find(c.said), std::string::npos) << p.error;
    }
    EXPECT_EQ(parse({"-l 0019200x", "-B4800", "-P1", "X"}).line.port_rate, 19200);
}

// What PORT names, and whether it has to exist before anything is opened.
struct PortCase {
    const char* given;
    const char* path;
    bool must_exist;
};

class PortForms : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortForms, NameTheDeviceToOpen) {
    // Starts as true, so the rows that expect false show that the function sets it.
    bool must_exist = true;
    EXPECT_EQ(port_path_of(GetParam().given, &must_exist), GetParam().path);
    EXPECT_EQ(must_exist, GetParam().must_exist);
}

// A single character is the old numbered form and is not looked up. From two characters on it is a
// device name, so "12" is /dev/12. A slash anywhere keeps the path as given, and "-" and the tcp:
// forms pass through even when, like "tcp:", they are incomplete.
INSTANTIATE_TEST_SUITE_P(Table, PortForms,
                         ::testing::Values(PortCase{"1", "/dev/ttyS0", false}, PortCase{"2", "/dev/ttyS1", false},
                                           PortCase{"0", "/dev/ttyS0", false}, PortCase{"A", "/dev/ttyS0", false},
                                           PortCase{"-", "-", false}, PortCase{"tcp:h:1", "tcp:h:1", false},
                                           PortCase{"tcp::1", "tcp::1", false}, PortCase{"tcp:", "tcp:", false},
                                           PortCase{"lineA", "/dev/lineA", true},
                                           PortCase{"ttyACM0", "/dev/ttyACM0", true}, PortCase{"12", "/dev/12", true},
                                           PortCase{"/dev/pts/3", "/dev/pts/3", true},
                                           PortCase{"./lineA", "./lineA", true}));

// A port that is a name the system does not know as a TCP service is a
// bad TCP line, said before anything is opened, not in the resolver's words.
TEST(CommandLine, AnUnknownServiceNameIsABadTcpLine) {
    struct Named {
        const char* port;
        bool known;
    };
    for (const Named& c : {Named{"-Ptcp:localhost:notaport", false}, Named{"-Ptelnet:host:notaport", false},
                           Named{"-Ptcp:[::1]:notaport", false}, Named{"-Ptcp:localhost:-1", false},
                           Named{"-Ptcp:localhost:2323", true}, Named{"-Ptelnet::2323@::1", true}}) {
        const Parsed p = parse({"-X", "-B2400", c.port, "S"});
        ASSERT_EQ(p.result, ParseResult::run) << c.port << ": " << p.error;
        std::string error;
        EXPECT_EQ(check_port_path(p.line, &error), c.known) << c.port << ": " << error;
        if (c.known) continue;
        const std::string kind = p.line.port_path.rfind("tcp:", 0) == 0 ? "tcp:" : "telnet:";
        EXPECT_EQ(error, std::string("pcord: bad ") + (kind == "tcp:" ? "TCP" : "telnet") + " line \"" + c.port +
                             "\": expected -P" + kind + "HOST:PORT or -P" + kind + ":PORT\n");
    }
}

// The real program: the message, exit 1, nothing opened or drawn.
TEST(CommandLine, PcordRefusesAnUnknownServiceBeforeOpeningAnything) {
    const Ran ran = run_pcord({"-X", "-B2400", "-Ptcp:localhost:notaport", "S"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.said, "pcord: bad TCP line \"-Ptcp:localhost:notaport\": expected -Ptcp:HOST:PORT or -Ptcp::PORT\n");
}

TEST(CommandLine, AMissingPortIsRefusedNamingWhatWasTried) {
    for (const char* port : {"-PlineA", "-P/nonexistent/ttyQ9"}) {
        Parsed p = parse({"-X", "-B2400", port, "S"});
        // Parsing succeeds although the device is missing; only the check below refuses it.
        ASSERT_EQ(p.result, ParseResult::run);
        std::string error;
        EXPECT_FALSE(check_port_path(p.line, &error)) << port;
        // The message has to show the argument as typed, the path made from it and the option that
        // lists the ports.
        EXPECT_NE(error.find(port), std::string::npos) << error;
        EXPECT_NE(error.find(p.line.port_path), std::string::npos) << error;
        EXPECT_NE(error.find("--list-ports"), std::string::npos) << error;
    }
    // A path that is there, and the forms that are not looked up.
    for (const char* port : {"-P/dev/null", "-Pnull", "-P7", "-P-", "-Ptcp:localhost:1"}) {
        // "null" becomes /dev/null, which exists. "7" becomes /dev/ttyS0, which may be absent on
        // the test machine and still passes.
        Parsed p = parse({"-X", "-B2400", port, "S"});
        std::string error;
        EXPECT_TRUE(check_port_path(p.line, &error)) << port << ": " << error;
    }
}

// The real program: nothing is opened, nothing drawn, exit 1, the message on
// standard error.
TEST(CommandLine, PcordEndsAtOnceWhenThePortIsMissing) {
    const Ran ran = run_pcord({"-X", "-B2400", "-PlineA", "S"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.said.substr(0, ran.said.find('\n')), "pcord: -PlineA: /dev/lineA: no such file or directory");
    EXPECT_FALSE(std::filesystem::exists(ran.dir + "/pcord.log"));
}

TEST(CommandLine, QuietAndListPorts) {
    Parsed p = parse({"--quiet", "--local", "-X", "-B2400", "-P1", "R"});
    ASSERT_EQ(p.result, ParseResult::run);
    EXPECT_TRUE(p.line.quiet);
    EXPECT_TRUE(p.line.local);
    // Without the option quiet is off, so the check above does not pass by default.
    EXPECT_FALSE(parse({"-X", "-B2400", "-P1", "R"}).line.quiet);
    // Needs none of the four arguments that a run needs.
    EXPECT_EQ(parse({"--list-ports"}).result, ParseResult::list_ports);
}

struct RetriesCase {
    std::vector<const char*> args;
    int32_t retries;  // what it gives; -1: a usage error
};

class RetriesTable : public ::testing::TestWithParam<RetriesCase> {};

// --retries N and --retries=N, anywhere among the options: a whole number
// from 4 to 1000, anything else refused with the usage text.
TEST_P(RetriesTable, TakesAWholeNumberInRangeOrRefusesIt) {
    const RetriesCase& c = GetParam();
    std::vector<const char*> args = c.args;
    for (const char* positional : {"-X", "-B2400", "-P1", "R"}) args.push_back(positional);
    Parsed p = parse(args);
    if (c.retries < 0) {
        EXPECT_EQ(p.result, ParseResult::usage_error);
        EXPECT_EQ(p.error.rfind("pcord: --retries needs a whole number from 4 to 1000\nusage: pcord", 0), 0u)
            << p.error;
        return;
    }
    ASSERT_EQ(p.result, ParseResult::run) << p.error;
    EXPECT_EQ(p.line.retries, c.retries);
    EXPECT_EQ(p.line.mode, 'R');
    EXPECT_EQ(p.line.line_speed, 2400);
}

INSTANTIATE_TEST_SUITE_P(Table, RetriesTable,
                         ::testing::Values(RetriesCase{{}, 0}, RetriesCase{{"--retries", "20"}, 20},
                                           RetriesCase{{"--retries=20"}, 20}, RetriesCase{{"--retries", "4"}, 4},
                                           RetriesCase{{"--retries=1000"}, 1000},
                                           RetriesCase{{"--local", "--retries", "50", "--quiet"}, 50},
                                           RetriesCase{{"--retries", "7", "--retries=9"}, 9},
                                           RetriesCase{{"--retries", "0020"}, 20}, RetriesCase{{"--retries", "3"}, -1},
                                           RetriesCase{{"--retries=1001"}, -1}, RetriesCase{{"--retries", "0"}, -1},
                                           RetriesCase{{"--retries", "-5"}, -1}, RetriesCase{{"--retries", "+5"}, -1},
                                           RetriesCase{{"--retries", "20x"}, -1}, RetriesCase{{"--retries", "2.5"}, -1},
                                           RetriesCase{{"--retries="}, -1}, RetriesCase{{"--retries", ""}, -1},
                                           RetriesCase{{"--retries", "99999999999"}, -1},
                                           RetriesCase{{"--retries"}, -1}));

// "--retries" last of all takes the rate as its number and is refused: the
// four positional arguments are never read as its value silently.
TEST(CommandLine, RetriesWithoutItsNumberIsRefused) {
    Parsed p = parse({"--retries", "-X", "-B2400", "-P1", "R"});
    EXPECT_EQ(p.result, ParseResult::usage_error);
}

// A /dev and a /sys/class/tty of our own: by-id links with their targets
// first, a Pi's serialN links with theirs, then ttyS with a UART behind it,
// ttyAMA (a PL011), ttyUSB, ttyACM, by number.
TEST(PortList, FindsTheSerialDevicesInOrder) {
    namespace fs = std::filesystem;
    const fs::path root = make_temp_dir();
    const fs::path dev = root / "dev", sys = root / "sys";
    fs::create_directories(dev / "serial/by-id");
    for (const char* name : {"ttyS0", "ttyS1", "ttyS10", "ttyS2", "ttyUSB1", "ttyUSB0", "ttyACM0", "tty0", "ttyS",
                             "ttySx1", "console", "ttyUSB0.lock", "ttyAMA10", "ttyAMA0", "ttyAMA", "serial2"}) {
        std::ofstream(dev / name).put('\n');
    }
    fs::create_symlink("../../ttyUSB1", dev / "serial/by-id/usb-FTDI_FT232R-if00-port0");
    // As on a Pi 3 with Bluetooth on the PL011: serial0 is the mini UART.
    // serial2 is no link, serialX no number.
    fs::create_symlink("ttyS0", dev / "serial0");
    fs::create_symlink("ttyAMA0", dev / "serial1");
    fs::create_symlink("ttyAMA10", dev / "serialX");
    // UART types: ttyS1 has none (a placeholder); ttyS10 and ttyS2 say nothing.
    for (auto [name, type] : {std::pair{"ttyS0", "4"}, std::pair{"ttyS1", "0"}}) {
        fs::create_directories(sys / name);
        std::ofstream(sys / name / "type") << type << "\n";
    }
    const std::vector<std::string> expected = {
        (dev / "serial/by-id/usb-FTDI_FT232R-if00-port0").string() + " -> " + (dev / "ttyUSB1").string(),
        (dev / "serial0").string() + " -> " + (dev / "ttyS0").string(),
        (dev / "serial1").string() + " -> " + (dev / "ttyAMA0").string(),
        (dev / "ttyS0").string(),
        (dev / "ttyS2").string(),
        (dev / "ttyS10").string(),
        (dev / "ttyAMA0").string(),
        (dev / "ttyAMA10").string(),
        (dev / "ttyUSB0").string(),
        (dev / "ttyUSB1").string(),
        (dev / "ttyACM0").string()};
    EXPECT_EQ(list_serial_ports(dev.string(), sys.string()), expected);
    EXPECT_TRUE(list_serial_ports((root / "none").string(), sys.string()).empty());
}

TEST(CommandLine, FilesFollowTheFourthArgument) {
    // After the mode everything is a file name, even "--local", which therefore leaves the option
    // off. The pattern "*.c" stays as typed; the parser does not expand it.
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
    // The four arguments after it are good, so the unknown option alone causes the error.
    EXPECT_EQ(parse({"--bogus", "-L", "-B2400", "-P1", "R"}).result, ParseResult::usage_error);
}

// Options stand anywhere before MODE, among the four positional words,
// which never begin with "--"; after MODE every word is a file.
TEST(CommandLine, OptionsMayStandAnywhereBeforeMode) {
    struct Placed {
        std::vector<const char*> args;
        bool local, quiet;
        std::vector<std::string> files;
    };
    const Placed cases[] = {
        {{"-X", "-B19200", "--local", "-Ptcp:serverbox:3000", "S", "report.pdf"}, true, false, {"report.pdf"}},
        {{"-X", "--quiet", "-B19200", "-P1", "--local", "R"}, true, true, {}},
        {{"--local", "-X", "-B19200", "-P1", "--quiet", "S", "a", "--quiet"}, true, true, {"a", "--quiet"}},
        {{"-X", "-B19200", "-P1", "S", "--local"}, false, false, {"--local"}},
        {{"-X", "--", "-B19200", "-P1", "S"}, false, false, {}},
        // The four are read from their third character: "--" and a digit
        // is one of them.
        {{"-X", "--19200", "--local", "--1", "S"}, true, false, {}},
    };
    for (const Placed& c : cases) {
        const Parsed p = parse(c.args);
        ASSERT_EQ(p.result, ParseResult::run) << c.args[2] << ": " << p.error;
        EXPECT_EQ(p.line.local, c.local) << c.args[2];
        EXPECT_EQ(p.line.quiet, c.quiet) << c.args[2];
        EXPECT_EQ(p.line.files, c.files) << c.args[2];
        EXPECT_EQ(p.line.line_speed, 19200);
        EXPECT_EQ(p.line.port_path,
                  c.args[3] == std::string("-Ptcp:serverbox:3000") ? "tcp:serverbox:3000" : "/dev/ttyS0");
    }
    // The recipe that once took --local for the port.
    const Parsed recipe = parse({"-X", "-B19200", "--local", "-Ptcp:serverbox:3000", "S", "report.pdf"});
    EXPECT_EQ(recipe.line.mode, 'S');
    EXPECT_EQ(recipe.line.port_path, "tcp:serverbox:3000");
    // --help and the like act wherever they stand before MODE.
    EXPECT_EQ(parse({"-X", "-B2400", "--help"}).result, ParseResult::help);
    EXPECT_EQ(parse({"-X", "-B2400", "-P1", "--version", "S"}).result, ParseResult::version);
    // A "--" word that is no option is refused with the usage, naming it,
    // wherever it stands before MODE.
    for (const std::vector<const char*>& args : {std::vector<const char*>{"-X", "-B19200", "--lcoal", "-P1", "S"},
                                                 {"-X", "-B19200", "-P1", "--lcoal", "R"},
                                                 {"--lcoal", "-X", "-B19200", "-P1", "S"}}) {
        const Parsed p = parse(args);
        EXPECT_EQ(p.result, ParseResult::usage_error);
        EXPECT_EQ(p.error.rfind("pcord: unknown option --lcoal\n", 0), 0u) << p.error;
        EXPECT_NE(p.error.find(usage_text()), std::string::npos) << p.error;
    }
    // Options do not count among the four.
    EXPECT_EQ(parse({"-X", "-B2400", "--local", "-P1"}).result, ParseResult::usage_error);
}

TEST(CommandLine, ShortOrMissingArgumentsAreAUsageError) {
    EXPECT_EQ(parse({}).result, ParseResult::usage_error);
    // One argument short. The next two have all four but nothing after -B or -P, where a bare -L
    // is allowed.
    EXPECT_EQ(parse({"-L", "-B2400", "-P1"}).result, ParseResult::usage_error);
    EXPECT_EQ(parse({"-L", "-B", "-P1", "S"}).result, ParseResult::usage_error);
    EXPECT_EQ(parse({"-L", "-B2400", "-P", "S"}).result, ParseResult::usage_error);
    EXPECT_FALSE(parse({"-L", "-B2400", "-P", "S"}).error.empty());
}

TEST(CommandLine, UnknownSpeedNamesTheSixSpeeds) {
    Parsed p = parse({"-L", "-B57600", "-P1", "S"});
    EXPECT_EQ(p.result, ParseResult::unknown_speed);
    for (const char* s : {"300", "1200", "2400", "4800", "9600", "19200"})
        EXPECT_NE(p.error.find(s), std::string::npos);
    // 24000 begins with a valid speed, 2400, so the whole number has to be compared.
    EXPECT_EQ(parse({"-L", "-B24000", "-P1", "S"}).result, ParseResult::unknown_speed);
}

}  // namespace
