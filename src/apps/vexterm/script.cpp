#include "script.h"

#include <vexplat/text.h>

#include <cstdio>

namespace vexterm {
namespace {

// Bytes kept while a send waits for room: an expect after it needs only what
// came lately.
constexpr std::size_t MAX_PENDING = 1 << 20;

// clang-format off
constexpr struct { char letter; char byte; } ESCAPES[] = {
    {'r', '\r'}, {'n', '\n'}, {'t', '\t'}, {'e', '\x1b'}, {'a', '\a'},
    {'b', '\b'}, {'f', '\f'}, {'v', '\v'}, {'0', '\0'}, {'\\', '\\'},
};
// clang-format on

}  // namespace

std::optional<std::string> decodeEscapes(std::string_view text, std::string& error) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) {
            error = "'" + std::string(text) + "' ends in a lone backslash (\\\\ is one)";
            return std::nullopt;
        }
        const char letter = text[i];
        if (letter == 'x') {
            // One or two hex digits, as in C.
            int value = -1, digits = 0;
            while (digits < 2 && i + 1 < text.size() && vexplat::text::hexValue(text[i + 1]) >= 0) {
                value = (value < 0 ? 0 : value * 16) + vexplat::text::hexValue(text[++i]);
                ++digits;
            }
            if (digits == 0) {
                error = "'" + std::string(text) + "': \\x wants hex digits (\\x0d)";
                return std::nullopt;
            }
            out += static_cast<char>(value);
            continue;
        }
        bool known = false;
        for (const auto& row : ESCAPES) {
            if (row.letter != letter) continue;
            out += row.byte;
            known = true;
        }
        if (!known) {
            error = "'" + std::string(text) + "': unknown escape \\" + std::string(1, letter) +
                    " (\\r \\n \\t \\e \\a \\b \\f \\v \\0 \\\\ \\xHH)";
            return std::nullopt;
        }
    }
    return out;
}

std::string visible(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

void Script::received(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() > MAX_PENDING) pending_.erase(0, pending_.size() - MAX_PENDING);
}

bool Script::met() {
    if (done() || current().kind != Step::Kind::Expect) return false;
    const std::string& wanted = current().text;
    const std::size_t at = pending_.find(wanted);
    if (at == std::string::npos) {
        // Only the tail can still begin the text.
        const std::size_t keep = wanted.empty() ? 0 : wanted.size() - 1;
        if (pending_.size() > keep) pending_.erase(0, pending_.size() - keep);
        return false;
    }
    pending_.erase(0, at + wanted.size());
    ++next_;
    return true;
}

}  // namespace vexterm
