// Scripts that need no control: expectations, script errors and help.
#include "vexsh/interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "vexsh/commands.h"

namespace vexsh {
namespace {

struct Run {
    std::string out;
    std::string err;
    int status;
};

// Feeds the files in order to one interpreter, so its status covers them all. The status is read
// while the interpreter still exists, the two streams after it is gone.
Run run(const std::vector<std::pair<std::string, std::string>>& files) {
    std::ostringstream out, err;
    int status;
    {
        Interpreter interpreter(out, err);
        for (const auto& [name, text] : files) {
            std::istringstream in(text);
            interpreter.runStream(in, name);
        }
        status = interpreter.exitStatus();
    }
    return {out.str(), err.str(), status};
}

// Single scripts run under the name t.vsh, which is why the expected messages start with it.
Run run(const std::string& script) { return run({{"t.vsh", script}}); }

struct ScriptCase {
    const char* title;
    const char* script;
    const char* err;
    int status;
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.title; }

class Script : public testing::TestWithParam<ScriptCase> {};

// Compares the error text whole, so an extra message fails as well as a missing one. What the
// script printed is not checked here.
TEST_P(Script, Runs) {
    auto result = run(GetParam().script);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.status, GetParam().status);
}

// A mismatch gives status 1 and the run continues. Expectations consume the latest command's
// output line by line: after "echo a" and "echo b", "= a" meets b, because the second echo
// replaced the first one's output.
INSTANTIATE_TEST_SUITE_P(
    Expectations, Script,
    testing::Values(
        ScriptCase{"output left unmatched is fine", "help\n", "", 0},
        ScriptCase{"a mismatch names the line", "echo a\n= a\necho b\n= c\n",
                   "t.vsh:4: expected c got b\n", 1},
        ScriptCase{"past the last output line", "echo a\n= a\n= a\n",
                   "t.vsh:3: expected a got nothing\n", 1},
        ScriptCase{"a new command starts fresh output", "echo a\necho b\n= a\n",
                   "t.vsh:3: expected a got b\n", 1},
        ScriptCase{"before any command", "= a\n", "t.vsh:1: expected a got nothing\n", 1},
        ScriptCase{"the text after '= ' is compared whole", "echo \" a \"\n=  a \n", "", 0},
        ScriptCase{"a lone = expects an empty line", "echo\n=\n", "", 0},
        ScriptCase{"the run goes on after a mismatch", "echo a\n= b\necho c\n= d\n",
                   "t.vsh:2: expected b got a\nt.vsh:4: expected d got c\n", 1},
        ScriptCase{"comments, blanks and CRLF", "# note\n\n   \n  # indented\r\necho x\r\n= x\r\n",
                   "", 0}));

INSTANTIATE_TEST_SUITE_P(
    ScriptErrors, Script,
    testing::Values(
        ScriptCase{"unknown command", "echo a\nfrobnicate 1\necho b\n= b\n",
                   "t.vsh:2: unknown command 'frobnicate'\n", 2},
        ScriptCase{"unterminated string", "echo \"abc\n", "t.vsh:1: unterminated string\n", 2},
        ScriptCase{"a number is no command", "42\n", "t.vsh:1: unknown command '42'\n", 2},
        ScriptCase{"too few arguments", "tick\n", "t.vsh:1: usage: tick MS\n", 2},
        ScriptCase{"too many arguments", "pump now\n", "t.vsh:1: usage: pump\n", 2},
        ScriptCase{"a fault beats a mismatch", "echo a\n= b\nnope\n",
                   "t.vsh:2: expected b got a\nt.vsh:3: unknown command 'nope'\n", 2},
        // Arguments are checked before any control is looked for
        ScriptCase{"a bare word as a value", "set Comm1.CommPort abc\n",
                   "t.vsh:1: a value is a number or a quoted string, not 'abc'\n", 2},
        ScriptCase{"a property without its control", "get CommPort\n",
                   "t.vsh:1: expected NAME.Prop, got 'CommPort'\n", 2},
        ScriptCase{"an empty property name", "get Comm1.\n",
                   "t.vsh:1: expected NAME.Prop, got 'Comm1.'\n", 2},
        ScriptCase{"a host version of neither kind", "host version 0x0200\n",
                   "t.vsh:1: host version is 0x0100 or 0x0300\n", 2},
        ScriptCase{"a clock of no kind", "clock sometimes\n",
                   "t.vsh:1: expected virtual|real, got 'sometimes'\n", 2},
        ScriptCase{"a message above 16 bits", "msg Comm1 0x10000 0 0\n",
                   "t.vsh:1: the message out of range: 0x10000\n", 2},
        ScriptCase{"a negative tick", "tick -1\n", "t.vsh:1: milliseconds out of range: -1\n", 2},
        ScriptCase{"a missing file", "file /nonexistent/vexsh-test\n",
                   "t.vsh:1: cannot read '/nonexistent/vexsh-test'\n", 2}));

TEST(Echo, PrintsWordsAsWrittenAndStringsDecoded) {
    // Blanks between arguments shrink to one, while those inside quotes stay. 0x10 is printed as
    // typed, not as 16, and the last string decodes to A followed by a quote.
    auto result = run("echo Hello,   world 0x10 -5 \"two  words\" \"\\x41\\\"\"\n");
    EXPECT_EQ(result.out, "Hello, world 0x10 -5 two  words A\"\n");
}

TEST(FileCommands, QuoteTheBytesAndCountLines) {
    std::string path = testing::TempDir() + "vexsh-file-test.frm";
    // Binary mode keeps the bytes as written, and the temporary stream closes at the end of the
    // statement, so the file is complete before the script reads it.
    std::ofstream(path, std::ios::binary) << "Begin Vexlink Comm1\n  Settings = \"9600\"\n\tEnd\n";
    // The path is given both as a bare word and as a quoted string. "in" occurs three times, in
    // Begin, Vexlink and Settings, but the first two share a line, so the count of 2 shows that
    // lines are counted, not occurrences.
    auto result = run("file " + path + "\n" +                              // quoted bytes
                      "count " + path + R"( "in")" + "\n" +                // two lines
                      "count \"" + path + R"(" "Settings = \"")" + "\n" +  // a quote in the text
                      "count " + path + R"( "Rows")" + "\n");
    EXPECT_EQ(result.out, R"("Begin Vexlink Comm1\n  Settings = \"9600\"\n\tEnd\n")"
                          "\n2\n1\n0\n");
    EXPECT_EQ(result.err, "");
    std::remove(path.c_str());
}

TEST(Files, RunInOrderWithTheirOwnNamesAndLines) {
    auto result = run({{"a.vsh", "echo 1\n\nbad\n"}, {"-", "= 1\nbad\n"}});
    EXPECT_EQ(result.out, "1\n");
    // An expectation at the top of a file has no command before it.
    EXPECT_EQ(result.err,
              "a.vsh:3: unknown command 'bad'\n-:1: expected 1 got nothing\n"
              "-:2: unknown command 'bad'\n");
    EXPECT_EQ(result.status, 2);
}

TEST(Expectations, EachLineTakesTheNextOutputLine) {
    auto lines = helpLines();
    ASSERT_GE(lines.size(), 3u);
    auto matching = run("help\n= " + lines[0] + "\n= " + lines[1] + "\n= " + lines[2] + "\n");
    EXPECT_EQ(matching.err, "");
    EXPECT_EQ(matching.status, 0);

    // An expectation does not search ahead: asking for the second line first is compared with the
    // first line and fails.
    auto skipping = run("help\n= " + lines[1] + "\n");
    EXPECT_EQ(skipping.err, "t.vsh:2: expected " + lines[1] + " got " + lines[0] + "\n");
    EXPECT_EQ(skipping.status, 1);
}

TEST(Help, ListsEveryCommandOnce) {
    // The newline put in front lets the first help line match the same pattern as the others. With
    // a newline before the name and a blank after it, a name that merely begins or ends another
    // command's name does not count as found.
    auto out = "\n" + run("help\n").out;
    for (const auto& row : commandTable())
        EXPECT_THAT(out, testing::HasSubstr("\n" + std::string(row.name) + " ")) << row.name;
    // Takes off the newline added above. Every name was found at the start of a line, so as many
    // lines as table rows leaves no room for a repeated or stray one.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n') - 1,
              static_cast<long>(commandTable().size()));
}

}  // namespace
}  // namespace vexsh
