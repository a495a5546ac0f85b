// The words of one vexsh line.
//
// A line is blank-separated tokens: words, numbers (decimal, optionally
// negative, or 0x hexadecimal) and double-quoted strings with the escapes
// \r \n \t \e \0 \\ \" and \xNN. A malformed token is a ScriptError.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexsh {

// A fault of the script itself, reported as FILE:LINE: message.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Token {
    enum class Kind { Word, Number, String };
    Kind kind;
    std::string text;  // a word or number as written; a string decoded
    std::int64_t number = 0;

    bool operator==(const Token&) const = default;
};

// Escapes written with a letter: lex() reads them, quote() writes them.
struct NamedEscape {
    char byte;
    char letter;
};
inline constexpr NamedEscape NAMED_ESCAPES[] = {
    {'\r', 'r'}, {'\n', 'n'}, {'\t', 't'}, {'\x1b', 'e'}, {'\0', '0'}, {'\\', '\\'}, {'"', '"'},
};

// Numbers span the signed and the unsigned 32-bit ranges, so that both -1
// and 0xFFFFFFFF can be written.
constexpr std::int64_t NUMBER_MIN = INT32_MIN;
constexpr std::int64_t NUMBER_MAX = UINT32_MAX;

std::vector<Token> lex(std::string_view line);

}  // namespace vexsh
