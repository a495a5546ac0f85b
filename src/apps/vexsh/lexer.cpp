/*
 * Splits a line into typed tokens in a single pass from left to right. An opening quote hands the
 * position to the string reader, which decodes escapes and moves it past the closing quote; other
 * text runs to the next blank and is then classed as a word or a number. The first malformed token
 * throws, so a caller gets the whole line or nothing. A line of blanks gives an empty list.
 */
#include "lexer.h"

#include <vexplat/text.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace vexsh {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// WIDTHxHEIGHT, as `display 640x350 16` writes a screen size: a word. A
// leading 0 is hexadecimal's (0x10).
bool isSize(std::string_view text) {
    if (text.empty() || text[0] == '0') return false;
    const std::size_t x = text.find('x');
    // The x needs text on both sides, so "x350" and "640x" are no sizes. The loop below allows
    // digits only elsewhere, which also rules out a second x.
    if (x == 0 || x == std::string_view::npos || x + 1 == text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != x && !isDigit(text[i])) return false;
    return true;
}

std::optional<std::int64_t> parseNumber(std::string_view text) {
    // The sign is taken off before the prefix is tested, so -0x10 reads as -16.
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    int base = 10;
    // At least one character must follow the prefix; a bare "0x" is read as decimal and fails at
    // the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        int digit = base == 16 ? vexplat::text::hexValue(c) : (isDigit(c) ? c - '0' : -1);
        if (digit < 0) return std::nullopt;
        // The value is at most 2^32 before this step, so even a hexadecimal step stays far below
        // the 64-bit limit.
        value = value * base + digit;
        // Stop before the 64-bit value could overflow; the range check follows.
        if (value > NUMBER_MAX + 1) return std::nullopt;
    }
    return negative ? -value : value;
}

// Reads the string that opens at line[pos] (a quote); pos ends after the
// closing quote.
std::string readString(std::string_view line, std::size_t& pos) {
    std::string bytes;
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') return bytes;
        if (c != '\\') {
            bytes += c;
            continue;
        }
        // A backslash at the very end has nothing to escape and counts as an unterminated string.
        if (pos == line.size()) break;
        char escape = line[pos++];
        if (escape == 'x') {
            // Bounds are checked before each digit is read; a missing digit counts as an invalid
            // one. Exactly two are taken, so \x414 is the byte 0x41 followed by the character 4.
            int high = pos < line.size() ? vexplat::text::hexValue(line[pos]) : -1;
            int low = pos + 1 < line.size() ? vexplat::text::hexValue(line[pos + 1]) : -1;
            if (high < 0 || low < 0) throw ScriptError("\\x needs two hex digits");
            bytes += static_cast<char>(high * 16 + low);
            pos += 2;
            continue;
        }
        auto named = std::ranges::find(NAMED_ESCAPES, escape, &NamedEscape::letter);
        if (named == std::end(NAMED_ESCAPES))
            throw ScriptError(std::string("unknown escape '\\") + escape + "'");
        bytes += named->byte;
    }
    throw ScriptError("unterminated string");
}

}  // namespace

std::vector<Token> lex(std::string_view line) {
    std::vector<Token> tokens;
    std::size_t pos = 0;
    while (true) {
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        if (pos == line.size()) return tokens;

        if (line[pos] == '"') {
            tokens.push_back({Token::Kind::String, readString(line, pos)});
            // Without this check, "a"b would pass as two tokens.
            if (pos < line.size() && !isBlank(line[pos]))
                throw ScriptError("a blank must follow a string");
            continue;
        }

        std::size_t end = pos;
        while (end < line.size() && !isBlank(line[end])) ++end;
        std::string text(line.substr(pos, end - pos));
        pos = end;
        if (text.find('"') != std::string::npos) throw ScriptError("stray quote in '" + text + "'");

        // A minus sign starts a number only when a digit follows, so "-" and "-x" are words.
        // "640x350" starts like a number too, hence the size test before parsing.
        bool numeric = isDigit(text[0]) || (text[0] == '-' && text.size() > 1 && isDigit(text[1]));
        if (!numeric || isSize(text)) {
            tokens.push_back({Token::Kind::Word, std::move(text)});
            continue;
        }
        auto number = parseNumber(text);
        if (!number) throw ScriptError("malformed number '" + text + "'");
        // The limits are uneven: -2147483648 and 4294967295 are the last values accepted at either
        // end.
        if (*number < NUMBER_MIN || *number > NUMBER_MAX)
            throw ScriptError("number out of range '" + text + "'");
        tokens.push_back({Token::Kind::Number, std::move(text), *number});
    }
}

}  // namespace vexsh
