// A program's command-line options as one table: the short and long name,
// the argument, the help text and the setter of each. The parser (GNU
// getopt_long: "-b115200", "-b 115200", "--opt=value", "--opt value",
// bundled flags, "--" ending the options) and the option part of --help both
// come from the table, so the two cannot drift apart; a test holds the
// manual pages to the help text.
#pragma once

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexopt {

template <class Target>
struct Option {
    char shortName;        // 0: a long name only
    const char* longName;  // without the dashes
    const char* argument;  // its name in the help ("ROWS", "a|b|c"); nullptr: a flag
    const char* help;      // '\n' starts another line of help
    // Stores the value (empty for a flag) in the target; returns why it is
    // refused, or an empty text.
    std::string (*set)(Target& target, std::string_view value);
};

struct Parsed {
    std::vector<std::string> positional;
    std::string error;  // empty when every option was understood
};

template <class Target>
Parsed parse(std::span<const Option<Target>> table, Target& target,
             const std::vector<std::string_view>& arguments, std::string_view program = "") {
    Parsed result;
    // getopt_long wants writable C strings and may permute them.
    std::vector<std::string> storage;
    storage.reserve(arguments.size() + 1);
    storage.emplace_back(program.empty() ? "program" : program);
    for (std::string_view argument : arguments) storage.emplace_back(argument);
    std::vector<char*> argv;
    for (std::string& text : storage) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::string shortNames = ":";  // ':' first: a missing argument is told apart
    std::vector<option> longNames;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Option<Target>& row = table[i];
        if (row.shortName != 0) {
            shortNames += row.shortName;
            if (row.argument) shortNames += ':';
        }
        longNames.push_back({row.longName, row.argument ? required_argument : no_argument, nullptr,
                             static_cast<int>(256 + i)});
    }
    longNames.push_back({nullptr, 0, nullptr, 0});

    auto rowFor = [&](int code) -> const Option<Target>* {
        if (code >= 256 && code < 256 + static_cast<int>(table.size()))
            return &table[static_cast<std::size_t>(code - 256)];
        for (const Option<Target>& row : table)
            if (row.shortName != 0 && row.shortName == code) return &row;
        return nullptr;
    };
    auto nameOf = [](const Option<Target>& row, bool asLong) {
        return asLong || row.shortName == 0 ? "--" + std::string(row.longName)
                                            : std::string("-") + row.shortName;
    };

    const int argc = static_cast<int>(argv.size() - 1);
    optind = 0;  // a full reset, so that parse can run more than once
    opterr = 0;
    for (;;) {
        const int code =
            getopt_long(argc, argv.data(), shortNames.c_str(), longNames.data(), nullptr);
        if (code == -1) break;
        if (code == '?') {
            // optopt is the letter of an unknown short option, 0 for a long one.
            const std::string word = optind > 0 ? argv[static_cast<std::size_t>(optind - 1)] : "";
            result.error = optopt != 0
                               ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                               : "unknown option '" + word.substr(0, word.find('=')) + "'";
            return result;
        }
        if (code == ':') {
            // optopt is the option's code: its letter, or 256 + its row for a long name.
            const Option<Target>* row = rowFor(optopt);
            if (!row) continue;
            result.error = nameOf(*row, optopt >= 256) + " needs " + row->argument;
            return result;
        }
        const Option<Target>* row = rowFor(code);
        if (!row) continue;
        if (std::string refused = row->set(target, optarg ? optarg : ""); !refused.empty()) {
            result.error = std::move(refused);
            return result;
        }
    }
    for (int i = optind; i < argc; ++i) result.positional.emplace_back(argv[i]);
    return result;
}

// The options part of --help: "  -e, --emulation ARG" then the help at
// column 30, on the next line when the names are wider.
template <class Target>
std::string helpText(std::span<const Option<Target>> table) {
    constexpr std::size_t HELP_COLUMN = 30;
    std::string out;
    for (const Option<Target>& row : table) {
        if (row.help == nullptr) continue;  // kept out of the help on purpose
        std::string names = row.shortName ? std::string("  -") + row.shortName + ", " : "      ";
        names += "--" + std::string(row.longName);
        if (row.argument) names += std::string(" ") + row.argument;
        out += names;
        std::string_view help = row.help;
        bool first = true;
        while (!help.empty() || first) {
            const std::size_t end = std::min(help.find('\n'), help.size());
            const std::size_t at = first ? names.size() : 0;
            if (first && at + 1 >= HELP_COLUMN) {
                out += '\n';
                out += std::string(HELP_COLUMN, ' ');
            } else {
                out += std::string(HELP_COLUMN - at, ' ');
            }
            out += help.substr(0, end);
            out += '\n';
            help = end < help.size() ? help.substr(end + 1) : std::string_view();
            first = false;
        }
    }
    return out;
}

template <class Target, std::size_t N>
Parsed parse(const Option<Target> (&table)[N], Target& target,
             const std::vector<std::string_view>& arguments, std::string_view program = "") {
    return parse(std::span<const Option<Target>>(table), target, arguments, program);
}

template <class Target, std::size_t N>
std::string helpText(const Option<Target> (&table)[N]) {
    return helpText(std::span<const Option<Target>>(table));
}

}  // namespace vexopt
