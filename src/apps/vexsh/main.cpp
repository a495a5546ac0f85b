// vexsh: the control's immediate window.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "interpreter.h"

namespace {

void printUsage(std::ostream& out) {
    out << "usage: vexsh [FILE...]\n"
           "Runs the commands in each FILE in turn, in one session; with no FILE, or\n"
           "for \"-\", reads standard input. Lines starting with '#' are comments; a\n"
           "line \"= TEXT\" expects TEXT as the next output line of the command before.\n"
           "Exit status: 0 when all went well, 1 after an unmet expectation, 2 after\n"
           "an error in a script.\n"
           "\n"
           "Commands:\n";
    for (const auto& line : vexsh::helpLines()) out << "  " << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            printUsage(std::cout);
            return 0;
        }
        if (argument.size() > 1 && argument.front() == '-') {
            std::cerr << "vexsh: unknown option '" << argument << "' (see vexsh --help)\n";
            return 2;
        }
        files.emplace_back(argument);
    }
    if (files.empty()) files.emplace_back("-");

    int status = 0;
    {
        vexsh::Interpreter interpreter(std::cout, std::cerr);
        for (const auto& file : files) {
            if (file == "-") {
                interpreter.runStream(std::cin, file);
                continue;
            }
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::cerr << "vexsh: cannot read '" << file << "'\n";
                status = 2;
                continue;
            }
            interpreter.runStream(in, file);
        }
        status = std::max(status, interpreter.exitStatus());
    }
    return status;
}
