/*
 * Turns arbitrary bytes into a quoted, printable ASCII text and parses such a text back. quoteText
 * writes each byte as itself, a short escape or \xNN, and unquoteText undoes those same escapes,
 * so a change to one switch needs its match in the other. Neither keeps state between calls.
 */
#include "text_escape.h"

#include <vexplat/text.h>

namespace vexlink::host {

std::string quoteText(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : bytes) {
        // Unsigned, so bytes from 0x80 up stay positive for the range test and for the shift that
        // indexes hex.
        auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0x1B:
                out += "\\e";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                // The reader takes exactly two digits, so both are written even for small values:
                // 0x05 becomes \x05.
                if (b < 0x20 || b >= 0x7F) {
                    out += "\\x";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Sets `used` only on success, counting both quotes: "ab" followed by more text gives 4.
std::optional<std::string> unquoteText(std::string_view text, std::size_t& used) {
    if (text.empty() || text[0] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            used = i + 1;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'e':
                out += '\x1b';
                break;
            case '0':
                out += '\0';
                break;
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'x': {
                // i stands on the x here, so i + 2 is the second digit.
                if (i + 2 >= text.size()) return std::nullopt;
                int high = vexplat::text::hexValue(text[i + 1]);
                int low = vexplat::text::hexValue(text[i + 2]);
                if (high < 0 || low < 0) return std::nullopt;
                out += static_cast<char>(high << 4 | low);
                // The loop's own ++i then steps past the second digit.
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    // The text ended before a closing quote.
    return std::nullopt;
}

}  // namespace vexlink::host
