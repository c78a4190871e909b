// nullmodem: a virtual null-modem cable between two pseudo-terminals, for
// trying and testing pcord without serial hardware. See --help.
#include <cstdio>
#include <string>

#include "dump.h"
#include "options.h"
#include "relay.h"

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (options_parse(argc, argv, &options, &error) != 0) {
        std::fprintf(stderr, "nullmodem: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(options_help(), stdout);
        return 0;
    }
    if (!options.dump.empty()) return dump_capture(options.dump.c_str(), stdout);
    return relay_run(options);
}
