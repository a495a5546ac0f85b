// Characters between code page 437 and Unicode: the UTF-8 decoder against a
// table of well-formed and ill-formed input, fed whole and a byte at a time,
// and the nearest glyph, cell width and ASCII of characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexplat/text.h"

namespace {

using vexplat::text::Utf8Decoder;
constexpr char32_t X = Utf8Decoder::INVALID;

std::vector<char32_t> decode(const std::string& bytes, std::size_t piece) {
    Utf8Decoder decoder;
    std::vector<char32_t> out;
    auto sink = [&](char32_t c) { out.push_back(c); };
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        decoder.feed(std::string_view(bytes).substr(at, piece), sink);
    decoder.flush(sink);
    return out;
}

TEST(Utf8Decoder, DecodesWellFormedAndMarksEachIllFormedPart) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<char32_t> characters;
    };
    const Case cases[] = {
        {"ASCII and control codes", "a\r\n\x1b[0m", {'a', '\r', '\n', 0x1B, '[', '0', 'm'}},
        {"two, three and four bytes",
         "\xC3\xA9\xE2\x94\x80\xF0\x9F\x98\x80",
         {0xE9, 0x2500, 0x1F600}},
        {"the limits",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         {0x80, 0x7FF, 0x800, 0xFFFF, 0x10FFFF}},
        {"a stray continuation byte",
         "a\x80"
         "b",
         {'a', X, 'b'}},
        {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", {X, X, X, X}},
        {"overlong two bytes", "\xC0\xAF", {X, X}},
        {"overlong three bytes", "\xE0\x80\xAF", {X, X, X}},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", {X, X, X, X}},
        {"a surrogate", "\xED\xA0\x80", {X, X, X}},
        {"the last before the surrogates", "\xED\x9F\xBF", {0xD7FF}},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", {X, X, X, X}},
        {"cut short by ASCII",
         "\xE2\x94"
         "a",
         {X, 'a'}},
        {"cut short by another lead", "\xF0\x9F\xC3\xA9", {X, 0xE9}},
        {"cut short at the end", "ok\xE2\x94", {'o', 'k', X}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{2}})
            EXPECT_EQ(decode(c.bytes, piece), c.characters) << c.what << ", pieces of " << piece;
    }
}

TEST(Utf8Decoder, HoldsASplitSequenceUntilTheRestComes) {
    Utf8Decoder decoder;
    std::vector<char32_t> out;
    auto sink = [&](char32_t c) { out.push_back(c); };
    decoder.feed("caf\xC3", sink);
    EXPECT_TRUE(decoder.holding());
    EXPECT_EQ(out, (std::vector<char32_t>{'c', 'a', 'f'}));
    decoder.feed("\xA9", sink);
    EXPECT_FALSE(decoder.holding());
    EXPECT_EQ(out.back(), 0xE9u);
    decoder.flush(sink);
    EXPECT_EQ(out.size(), 4u) << "nothing held, nothing flushed";
}

TEST(TextCharacters, NearestGlyphWidthAndAscii) {
    using vexplat::text::cellWidth;
    using vexplat::text::nearestOem;
    struct Case {
        char32_t character;
        int oem;  // -1: none
        int width;
    };
    const Case cases[] = {
        {'A', 'A', 1},     {0xE9, 0x82, 1},   {0x100, 'A', 1},   {0x142, 'l', 1},
        {0x2019, '\'', 1}, {0x201C, '"', 1},  {0x2014, '-', 1},  {0x256D, 0xDA, 1},
        {0x2501, 0xC4, 1}, {0x254B, 0xC5, 1}, {0x2550, 0xCD, 1}, {0x2554, 0xC9, 1},
        {0xFF21, 'A', 2},  {0x6F22, -1, 2},   {0x1F600, -1, 2},  {0x301, -1, 0},
        {0x263A, -1, 1},   {0x2022, 0xF9, 1}, {0x0080, -1, 1},   {0xFFFD, -1, 1},
        {0x03B1, 0xE0, 1}, {0x00A0, 0xFF, 1}, {0x2713, 0xFB, 1}, {0x20AC, 'E', 1},
    };
    for (const Case& c : cases) {
        const auto oem = nearestOem(c.character);
        EXPECT_EQ(oem ? int(*oem) : -1, c.oem) << std::hex << int(c.character);
        EXPECT_EQ(cellWidth(c.character), c.width) << std::hex << int(c.character);
    }
    // Never a control code: a received stream cannot reach those cells.
    for (char32_t c = 0; c < 0x30000; ++c) {
        const auto oem = nearestOem(c);
        if (oem) {
            EXPECT_TRUE(*oem >= 0x20 && *oem != 0x7F) << std::hex << int(c);
        }
    }
    // Every byte of the code page has a printable ASCII.
    for (int b = 0; b < 256; ++b) {
        const char a = vexplat::text::oemAscii(static_cast<unsigned char>(b));
        EXPECT_TRUE(a >= 0x20 && a < 0x7F) << b;
    }
    EXPECT_EQ(vexplat::text::oemAscii(0xC9), '+');
    EXPECT_EQ(vexplat::text::oemAscii(0xCD), '=');
    EXPECT_EQ(vexplat::text::oemAscii(0xB3), '|');
    EXPECT_EQ(vexplat::text::oemAscii(0x82), 'e');
}

}  // namespace
