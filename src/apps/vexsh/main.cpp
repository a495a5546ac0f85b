// vexsh: the control's immediate window.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "common/option_table.h"
#include "interpreter.h"

namespace {

struct Choices {
    bool help = false;
    bool version = false;
};

// clang-format off
constexpr vexopt::Option<Choices> OPTIONS[] = {
    {'h', "help", nullptr, "this text",
     [](Choices& c, std::string_view) { c.help = true; return std::string(); }},
    {0, "version", nullptr, "the version",
     [](Choices& c, std::string_view) { c.version = true; return std::string(); }},
};
// clang-format on

void printUsage(std::ostream& out) {
    out << "usage: vexsh [OPTION...] [FILE...]\n"
           "Runs the commands in each FILE in turn, in one session; with no FILE, or\n"
           "for \"-\", reads standard input. Lines starting with '#' are comments; a\n"
           "line \"= TEXT\" expects TEXT as the next output line of the command before.\n"
           "Exit status: 0 when all went well, 1 after an unmet expectation, 2 after\n"
           "an error in a script.\n"
           "\n"
        << vexopt::helpText(OPTIONS) << "\nCommands:\n";
    for (const auto& line : vexsh::helpLines()) out << "  " << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    Choices choices;
    const vexopt::Parsed parsed = vexopt::parse(
        OPTIONS, choices, std::vector<std::string_view>(argv + 1, argv + argc), "vexsh");
    // A bad option ends the run before any script starts, with the same status as a script fault.
    if (!parsed.error.empty()) {
        std::cerr << "vexsh: " << parsed.error << " (see vexsh --help)\n";
        return 2;
    }
    // Tested before the version, so help wins when both options are given.
    if (choices.help) {
        printUsage(std::cout);
        return 0;
    }
    if (choices.version) {
        std::cout << "vexsh " << VEXSH_VERSION << '\n';
        return 0;
    }
    std::vector<std::string> files = parsed.positional;
    // With no file named, standard input is read through the same "-" case as when it is asked
    // for.
    if (files.empty()) files.emplace_back("-");

    int status = 0;
    {
        // One interpreter serves all files, so controls, handlers and the chosen clock set up by
        // one file are still there for the next. The enclosing block destroys it, and the host
        // with it, before main returns.
        vexsh::Interpreter interpreter(std::cout, std::cerr);
        for (const auto& file : files) {
            if (file == "-") {
                interpreter.runStream(std::cin, file);
                continue;
            }
            // Binary mode passes the bytes through unchanged; the interpreter strips a carriage
            // return from the line end itself.
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::cerr << "vexsh: cannot read '" << file << "'\n";
                // An unreadable file does not stop the run: the remaining files are still
                // executed.
                status = 2;
                continue;
            }
            interpreter.runStream(in, file);
        }
        // The worse result wins: an unreadable file keeps the status at 2 even if every script
        // that ran gives 0.
        status = std::max(status, interpreter.exitStatus());
    }
    return status;
}
