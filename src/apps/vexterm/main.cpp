// vexterm: a serial terminal built on the vexlink control.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/port_list.h"
#include "options.h"
#include "session.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const vexterm::ParseResult parsed = vexterm::parseCommandLine(arguments);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "vexterm: %s (see vexterm --help)\n", parsed.error.c_str());
        return 2;
    }
    const vexterm::Options& options = parsed.options;
    if (options.help) {
        std::fputs(vexterm::usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("vexterm %s\n", VEXTERM_VERSION);
        return 0;
    }
    if (options.list) {
        std::fputs(vexterm::formatPortList(vexterm::listSerialPorts()).c_str(), stdout);
        return 0;
    }
    std::string error;
    const int status = vexterm::runSession(options, error);
    if (!error.empty()) std::fprintf(stderr, "vexterm: %s\n", error.c_str());
    return status;
}
