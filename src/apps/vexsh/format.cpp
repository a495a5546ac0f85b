/*
 * Turns values into one-line printable text, using the same escape table as the lexer so that
 * quoted output can be pasted back into a script.
 */
#include "format.h"

#include <algorithm>
#include <iterator>

#include "lexer.h"

namespace vexsh {

std::string quote(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (char c : bytes) {
        // Named escapes are looked up first, so a newline becomes \n rather than \x0a, and quotes
        // and backslashes cannot end or alter the string.
        auto named = std::ranges::find(NAMED_ESCAPES, c, &NamedEscape::byte);
        auto byte = static_cast<unsigned char>(c);
        if (named != std::end(NAMED_ESCAPES)) {
            quoted += '\\';
            quoted += named->letter;
        } else if (byte < 0x20 || byte >= 0x7f) {
            quoted += "\\x";
            // High nibble first: byte 0x9b becomes \x9b.
            quoted += hex[byte >> 4];
            quoted += hex[byte & 0xf];
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::string formatValue(const vexlink::Value& value) {
    if (const auto* number = std::get_if<std::int32_t>(&value)) return std::to_string(*number);
    return quote(std::get<std::string>(value));
}

}  // namespace vexsh
