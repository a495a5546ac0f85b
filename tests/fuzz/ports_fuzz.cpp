// Fuzz target for where a port leads: the VEXLINK_COMn value and the ports
// file (libFuzzer). The input chooses the port and whether the variable is
// set, then holds the variable's value (up to a NUL) and the file's text.
// The answer must be the variable when set, else the first line of the file
// that names the port, else the default device.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "comm/port_map.h"
#include "scratch.h"

namespace {

const std::string& PortsFile() {
    static const std::string path = [] {
        static const ScratchDirectory scratch("ports-fuzz");
        setenv("XDG_CONFIG_HOME", scratch.path().c_str(), 1);
        const std::string directory = scratch.path() + "/vexlink";
        if (mkdir(directory.c_str(), 0700) != 0) std::abort();
        return directory + "/ports";
    }();
    return path;
}

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The ports file as its format reads: "COMn TARGET" lines, '#' to the end
// of a line a comment, names in any case, blanks of any kind between.
std::string FromFile(std::string_view text, int port) {
    const std::string wanted = "COM" + std::to_string(port);
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        line = line.substr(0, line.find('#'));
        std::string words[2];
        std::size_t at = 0;
        for (std::string& word : words) {
            while (at < line.size() && Blank(line[at])) ++at;
            while (at < line.size() && !Blank(line[at])) word += line[at++];
        }
        if (words[1].empty()) continue;
        for (char& c : words[0]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (words[0] == wanted) return words[1];
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string& path = PortsFile();
    const int port = 1 + data[0] % 99;
    const bool variableSet = data[1] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t nul = rest.find('\0');
    const std::string value(rest.substr(0, nul));
    const std::string_view file = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(file.data(), static_cast<std::streamsize>(file.size()));
    const std::string variable = "VEXLINK_COM" + std::to_string(port);
    if (variableSet) {
        setenv(variable.c_str(), value.c_str(), 1);
    } else {
        unsetenv(variable.c_str());
    }

    std::string expected = variableSet ? value : "";
    if (expected.empty()) expected = FromFile(file, port);
    if (expected.empty())
        expected = port <= 4 ? "/dev/ttyS" + std::to_string(port - 1)
                             : "/dev/ttyUSB" + std::to_string(port - 5);
    const std::string target = vexplat::comm::resolveTarget(port);
    if (target != expected) {
        std::fprintf(stderr, "COM%d: \"%s\", expected \"%s\"\n", port, target.c_str(),
                     expected.c_str());
        std::abort();
    }
    if (vexplat::comm::isPtyTarget(target) != (target == "pty" || target.starts_with("pty:")))
        std::abort();
    unsetenv(variable.c_str());
    return 0;
}
