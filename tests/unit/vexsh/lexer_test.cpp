#include "vexsh/lexer.h"

#include <gtest/gtest.h>

namespace vexsh {
namespace {

using Kind = Token::Kind;

Token word(std::string text) { return {Kind::Word, std::move(text)}; }
Token number(std::string text, std::int64_t value) {
    return {Kind::Number, std::move(text), value};
}
Token string(std::string bytes) { return {Kind::String, std::move(bytes)}; }

struct LexCase {
    const char* line;
    std::vector<Token> tokens;
};
// Test names show the line, not a dump of the case's bytes.
void PrintTo(const LexCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.line));
}

class LexerAccepts : public testing::TestWithParam<LexCase> {};

TEST_P(LexerAccepts, Line) { EXPECT_EQ(lex(GetParam().line), GetParam().tokens); }

INSTANTIATE_TEST_SUITE_P(
    Lines, LexerAccepts,
    testing::Values(LexCase{"", {}}, LexCase{" \t ", {}},
                    LexCase{"get Comm1.Settings", {word("get"), word("Comm1.Settings")}},
                    LexCase{"  tick\t55  ", {word("tick"), number("55", 55)}},
                    // numbers: decimal, negative, hex in either case, both 32-bit ends
                    LexCase{"0 007 -1", {number("0", 0), number("007", 7), number("-1", -1)}},
                    LexCase{"0x1011 0XfF -0x10",
                            {number("0x1011", 0x1011), number("0XfF", 255), number("-0x10", -16)}},
                    LexCase{"-2147483648 0xFFFFFFFF",
                            {number("-2147483648", INT32_MIN), number("0xFFFFFFFF", UINT32_MAX)}},
                    // a minus that starts no number is part of a word
                    LexCase{"- -x", {word("-"), word("-x")}},
                    // every escape
                    LexCase{R"("\r\n\t\e\0\\\"")", {string(std::string("\r\n\t\x1b\0\\\"", 7))}},
                    LexCase{R"("\x00\x7f\xFF\x41")",
                            {string(std::string("\0\x7f\xff"
                                                "A",
                                                4))}},
                    LexCase{R"("" "a b"  "#")", {string(""), string("a b"), string("#")}},
                    // raw bytes pass through strings untouched
                    LexCase{"\"\xc3\xa9\"", {string("\xc3\xa9")}},
                    LexCase{R"(set Comm1.Settings "9600,n,8,1")",
                            {word("set"), word("Comm1.Settings"), string("9600,n,8,1")}}));

class LexerRejects : public testing::TestWithParam<const char*> {};

TEST_P(LexerRejects, Line) { EXPECT_THROW(lex(GetParam()), ScriptError) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Lines, LexerRejects,
                         testing::Values(R"(echo "abc)",    // unterminated
                                         R"(echo "abc\")",  // escaped quote does not close
                                         R"(echo "ab\)",    // backslash at the end
                                         R"("\q")",         // unknown escape
                                         R"("\x4")",        // one hex digit
                                         R"("\xg0")",       // not hex
                                         R"("a"b)",         // no blank after a string
                                         R"(a"b")",         // quote inside a word
                                         "12abc", "-1x", "0x", "0x1g", "4294967296", "-2147483649",
                                         "99999999999999999999999"));

}  // namespace
}  // namespace vexsh
