/*
 * Pins down the exact text printed for a value: integers in decimal, strings in double quotes with
 * escapes. A table of cases checks formatValue, while the Quote tests put all 256 byte values
 * through quote. One reads the result back with lex, so quote and lex must change together when an
 * escape is added; the other holds the output to 0x20 through 0x7e.
 */
#include "vexsh/format.h"

#include <gtest/gtest.h>

#include "vexsh/lexer.h"

namespace vexsh {
namespace {

struct FormatCase {
    vexlink::Value value;
    const char* printed;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.printed; }

class FormatValue : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatValue, Prints) { EXPECT_EQ(formatValue(GetParam().value), GetParam().printed); }

// Strings containing a zero byte need the explicit length: without the 3, "a\0b" would end after
// the a.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatValue,
    testing::Values(FormatCase{0, "0"}, FormatCase{-1, "-1"}, FormatCase{8192, "8192"},
                    FormatCase{INT32_MIN, "-2147483648"}, FormatCase{std::string(), R"("")"},
                    FormatCase{std::string("9600,n,8,1"), R"("9600,n,8,1")"},
                    FormatCase{std::string("say \"hi\" \\ bye"), R"("say \"hi\" \\ bye")"},
                    FormatCase{std::string("\r\n\t\x1b", 4), R"("\r\n\t\e")"},
                    FormatCase{std::string("a\0b", 3), R"("a\0b")"},
                    // other control bytes and 0x7F..0xFF in lowercase hex
                    FormatCase{std::string("\x01\x1f\x7f\x80\xab\xff"),
                               R"("\x01\x1f\x7f\x80\xab\xff")"},
                    FormatCase{std::string(" ~#="), R"(" ~#=")"}));

// Whatever bytes a value holds, its printed form reads back as the same bytes.
TEST(Quote, EveryByteReadsBack) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    for (int byte = 0; byte < 256; ++byte) {
        std::string one(1, static_cast<char>(byte));
        auto tokens = lex(quote(one));
        ASSERT_EQ(tokens.size(), 1u) << byte;
        EXPECT_EQ(tokens[0].text, one) << byte;
    }
    // Joined together, each escape is also read with neighbours, which the single-byte rounds
    // cannot test.
    EXPECT_EQ(lex(quote(all)).at(0).text, all);
}

TEST(Quote, PrintsOnlyVisibleAscii) {
    for (int byte = 0; byte < 256; ++byte) {
        for (char c : quote(std::string(1, static_cast<char>(byte))))
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << byte;
    }
}

}  // namespace
}  // namespace vexsh
