// The manual pages against the programs' option tables: --help is made from
// the table, so every option it lists must be in the page's OPTIONS (the
// same short letter with the same long name) and the page may list no other.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "run_command.h"
#include "vexterm_support.h"

namespace {

using vexterm_test::readFile;

struct Names {
    std::set<std::string> longNames;
    std::map<char, std::string> shortNames;  // letter -> its long name
};

// "  -e, --emulation ARG   help" and "      --echo   help" lines of --help.
Names fromHelp(const std::string& help) {
    Names names;
    const std::regex row(R"(^  (?:-([A-Za-z0-9]), |    )--([a-z0-9][a-z0-9-]*))");
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, row)) continue;
        names.longNames.insert(match[2]);
        if (match[1].matched) names.shortNames[match[1].str()[0]] = match[2];
    }
    return names;
}

// The tagged lines of the OPTIONS section: ".BR \-e ", " \-\-emulation ...".
Names fromManualPage(const std::string& page) {
    Names names;
    const std::regex longName(R"(--([a-z0-9][a-z0-9-]*))");
    const std::regex shortName(R"((?:^|[ "])-([A-Za-z0-9])(?=[ ",]|$))");
    std::istringstream lines(page);
    bool inOptions = false, tagged = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) {
            inOptions = line.find("OPTIONS") != std::string::npos;
            continue;
        }
        if (!inOptions) continue;
        if (line.rfind(".TP", 0) == 0) {
            tagged = true;
            continue;
        }
        if (!tagged) continue;
        tagged = false;
        // Plain text: "\-" is a dash, font changes go.
        std::string text = std::regex_replace(line, std::regex(R"(\\-)"), "-");
        text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
        if (text.rfind(".BR ", 0) == 0 || text.rfind(".B ", 0) == 0 || text.rfind(".BI ", 0) == 0)
            text = text.substr(text.find(' '));
        std::vector<std::string> longs;
        for (std::sregex_iterator it(text.begin(), text.end(), longName), end; it != end; ++it)
            longs.push_back((*it)[1]);
        names.longNames.insert(longs.begin(), longs.end());
        std::vector<char> shorts;
        for (std::sregex_iterator it(text.begin(), text.end(), shortName), end; it != end; ++it)
            shorts.push_back((*it)[1].str()[0]);
        if (!shorts.empty()) names.shortNames[shorts.front()] = longs.empty() ? "" : longs.front();
    }
    return names;
}

std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += " --" + name;
    return out;
}

TEST(ManualPages, ListTheOptionsOfTheirProgram) {
    struct Program {
        const char* name;
        const char* path;
    };
    const Program programs[] = {
        {"vexterm", VEXTERM},
        {"vexsh", VEXLINK_TEST_VEXSH},
        {"vexlinkx", VEXLINK_TEST_VEXLINKX},
    };
    for (const Program& program : programs) {
        const std::string page =
            readFile(std::string(VEXLINK_TEST_SOURCE_DIR "/doc/") + program.name + ".1");
        ASSERT_FALSE(page.empty()) << program.name << ": no manual page";
        const Names table =
            fromHelp(testsupport::runCommand(std::string(program.path) + " --help"));
        const Names manual = fromManualPage(page);
        ASSERT_GE(table.longNames.size(), 2u) << program.name << ": --help lists no options";
        EXPECT_EQ(listed(manual.longNames), listed(table.longNames))
            << program.name << ": the manual page (left) and --help (right) differ";
        EXPECT_EQ(manual.shortNames, table.shortNames) << program.name << ": short letters differ";
        // Each program says which of the VEXLINK_* variables it reads.
        EXPECT_NE(page.find(".SH ENVIRONMENT"), std::string::npos) << program.name;
        // And gives its version.
        const std::string version =
            testsupport::runCommand(std::string(program.path) + " --version");
        EXPECT_EQ(version.rfind(std::string(program.name) + " ", 0), 0u) << version;
    }
}

TEST(ManualPages, ReadingFindsWhatIsMissing) {
    // The reader itself: an option only in the table, a letter given to another name.
    const Names table = fromHelp("  -a, --alpha N   x\n      --beta   y\n  -c, --gamma   z\n");
    const Names manual = fromManualPage(
        ".SH OPTIONS\n.TP\n.BR \\-a \", \" \\-\\-alpha \" \" \\fIN\\fR\ntext\n"
        ".TP\n.BR \\-x \", \" \\-\\-gamma\nmore \\-\\-beta in the text\n.SH EXIT STATUS\n"
        ".TP\n.B \\-\\-delta\n");
    EXPECT_EQ(listed(table.longNames), " --alpha --beta --gamma");
    EXPECT_EQ(listed(manual.longNames), " --alpha --gamma");
    EXPECT_EQ(manual.shortNames, (std::map<char, std::string>{{'a', "alpha"}, {'x', "gamma"}}));
    EXPECT_EQ(table.shortNames, (std::map<char, std::string>{{'a', "alpha"}, {'c', "gamma"}}));
}

}  // namespace
