#include "display/keys.h"

#include <algorithm>
#include <optional>

#include "display/backend.h"
#include "vexplat/user.h"

namespace vexplat::display {
namespace {

constexpr char ESC = 0x1B;
// A sequence longer than this without its final byte is noise.
constexpr std::size_t MAX_SEQUENCE = 32;

// Punctuation of a US layout: the key that types it, shifted or not.
struct PunctuationKey {
    char plain;
    char shifted;
    WPARAM virtualKey;
};
// clang-format off
constexpr PunctuationKey PUNCTUATION[] = {
    // plain shifted  key
    {';',  ':',  0xBA},
    {'=',  '+',  0xBB},
    {',',  '<',  0xBC},
    {'-',  '_',  0xBD},
    {'.',  '>',  0xBE},
    {'/',  '?',  0xBF},
    {'`',  '~',  0xC0},
    {'[',  '{',  0xDB},
    {'\\', '|',  0xDC},
    {']',  '}',  0xDD},
    {'\'', '"',  0xDE},
};
// The digit keys' shifted characters, '0' to '9'.
constexpr char SHIFTED_DIGITS[] = ")!@#$%^&*(";

// CSI n ~ : the number names the key.
struct TildeKey {
    int number;
    WPARAM virtualKey;
};
constexpr TildeKey TILDE_KEYS[] = {
    {1, VK_HOME}, {2, VK_INSERT}, {3, VK_DELETE}, {4, VK_END}, {5, VK_PRIOR}, {6, VK_NEXT},
    {7, VK_HOME}, {8, VK_END},
    {11, VK_F1}, {12, VK_F2}, {13, VK_F3}, {14, VK_F4},
    {15, 0x74}, {17, 0x75}, {18, 0x76}, {19, 0x77}, {20, 0x78}, {21, 0x79}, {23, 0x7A}, {24, 0x7B},
};
// clang-format on

// The key a CSI or SS3 final letter names (cursor keys, Home/End, F1-F4).
std::optional<WPARAM> letterKey(char final) {
    switch (final) {
        case 'A':
            return VK_UP;
        case 'B':
            return VK_DOWN;
        case 'C':
            return VK_RIGHT;
        case 'D':
            return VK_LEFT;
        case 'H':
            return VK_HOME;
        case 'F':
            return VK_END;
        case 'P':
            return VK_F1;
        case 'Q':
            return VK_F2;
        case 'R':
            return VK_F3;
        case 'S':
            return VK_F4;
        default:
            return std::nullopt;
    }
}

// The numbers of a CSI's parameters, "5;2" -> {5, 2}; empty fields are 0.
std::vector<int> numbers(std::string_view parameters) {
    std::vector<int> out{0};
    for (char c : parameters) {
        if (c == ';') {
            out.push_back(0);
        } else if (c >= '0' && c <= '9') {
            out.back() = std::min(out.back() * 10 + (c - '0'), 100000);
        }
    }
    return out;
}

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 control).
LPARAM modifiersOf(const std::vector<int>& fields) {
    if (fields.size() < 2 || fields[1] < 2) return 0;
    const int bits = fields[1] - 1;
    return ((bits & 1) != 0 ? KEY_WITH_SHIFT : 0) | ((bits & 4) != 0 ? KEY_WITH_CONTROL : 0);
}

std::optional<Key> mouseReport(std::string_view parameters, char final) {
    if (final != 'M' && final != 'm') return std::nullopt;
    const std::vector<int> fields = numbers(parameters.substr(1));
    if (fields.size() != 3 || fields[1] < 1 || fields[2] < 1) return std::nullopt;
    const int code = fields[0];
    MouseReport report;
    report.button = code & ~(4 | 8 | 16 | 32);  // without the modifiers and the motion bit
    report.shift = (code & 4) != 0;
    report.motion = (code & 32) != 0;
    report.released = final == 'm';
    report.x = fields[1] - 1;
    report.y = fields[2] - 1;
    return Key{report};
}

std::optional<Key> csiKey(std::string_view parameters, char final) {
    if (!parameters.empty() && parameters.front() == '<') return mouseReport(parameters, final);
    const std::vector<int> fields = numbers(parameters);
    if (final == '~') {
        for (const TildeKey& key : TILDE_KEYS)
            if (key.number == fields[0]) return Key{key.virtualKey, 0, 0, modifiersOf(fields)};
        return std::nullopt;
    }
    if (final == 'Z') return Key{VK_TAB, '\t'};  // back-tab
    if (auto key = letterKey(final)) return Key{*key, 0, 0, modifiersOf(fields)};
    return std::nullopt;
}

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that cannot lead.
int utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

Key keyForCharacter(unsigned char c) {
    switch (c) {
        case 0x08:
        case 0x7F:
            return Key{VK_BACK, 0x08};
        case 0x09:
            return Key{VK_TAB, 0x09};
        case 0x0D:
            return Key{VK_RETURN, 0x0D};
        case 0x1B:
            return Key{VK_ESCAPE, 0x1B};
        case 0x00:
            return Key{'2', 0x00};
        case 0x1C:
            return Key{0xDC, 0x1C};
        case 0x1D:
            return Key{0xDD, 0x1D};
        case 0x1E:
            return Key{'6', 0x1E};
        case 0x1F:
            return Key{0xBD, 0x1F};
        case ' ':
            return Key{VK_SPACE, ' '};
        default:
            break;
    }
    const char typed = static_cast<char>(c);
    if (c < 0x20) return Key{static_cast<WPARAM>('A' + c - 1), typed};  // Ctrl with a letter
    if (c >= 'a' && c <= 'z') return Key{static_cast<WPARAM>(c - 'a' + 'A'), typed};
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return Key{c, typed};
    for (int digit = 0; digit < 10; ++digit)
        if (SHIFTED_DIGITS[digit] == typed) return Key{static_cast<WPARAM>('0' + digit), typed};
    for (const PunctuationKey& key : PUNCTUATION)
        if (key.plain == typed || key.shifted == typed) return Key{key.virtualKey, typed};
    return Key{0, typed};  // no key of the layout types it
}

std::vector<Key> TerminalKeyDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<Key> out;
    decode(out, false);
    return out;
}

std::vector<Key> TerminalKeyDecoder::flush() {
    std::vector<Key> out;
    decode(out, true);
    pending_.clear();
    return out;
}

// With `final` nothing more is coming: a held Esc is the Esc key, and what
// followed it is typed text.
void TerminalKeyDecoder::decode(std::vector<Key>& out, bool final) {
    std::size_t i = 0;
    const std::size_t size = pending_.size();
    while (i < size) {
        const auto c = static_cast<unsigned char>(pending_[i]);
        if (c == ESC) {
            if (i + 1 == size) {
                if (!final) break;
                out.push_back(keyForCharacter(c));
                ++i;
                continue;
            }
            const char kind = pending_[i + 1];
            if (kind == '[') {
                std::size_t end = i + 2;
                while (end < size && static_cast<unsigned char>(pending_[end]) >= 0x20 &&
                       static_cast<unsigned char>(pending_[end]) <= 0x3F) {
                    ++end;
                }
                if (end < size) {
                    const auto finalByte = static_cast<unsigned char>(pending_[end]);
                    if (finalByte >= 0x40 && finalByte <= 0x7E) {
                        const std::string_view parameters(pending_.data() + i + 2, end - i - 2);
                        if (auto key = csiKey(parameters, static_cast<char>(finalByte)))
                            out.push_back(*key);
                        i = end + 1;
                        continue;
                    }
                } else if (!final && end - i < MAX_SEQUENCE) {
                    break;
                }
                // Broken or cut short: the Esc key, then the rest as typed.
                out.push_back(keyForCharacter(c));
                ++i;
                continue;
            }
            if (kind == 'O') {
                if (i + 2 == size && !final) break;
                if (i + 2 < size) {
                    const char letter = pending_[i + 2];
                    if (letter == 'M') {
                        out.push_back(keyForCharacter(0x0D));
                    } else if (auto key = letterKey(letter)) {
                        out.push_back(Key{*key, 0});
                    }
                    i += 3;
                    continue;
                }
            }
            // Esc then a key (how terminals send Alt with a key).
            out.push_back(keyForCharacter(c));
            ++i;
            continue;
        }
        const int length = utf8Length(c);
        if (length == 0) {
            ++i;
            continue;
        }
        if (length == 1) {
            out.push_back(keyForCharacter(c));
            ++i;
            continue;
        }
        if (i + length > size) {
            if (!final) break;
            i = size;
            continue;
        }
        char32_t code = c & (0x7F >> length);
        bool valid = true;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(pending_[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            ++i;
            continue;
        }
        // Only the code page's upper half: a typed picture of a control code stays text.
        if (auto oem = oemOf(code); oem && *oem >= 0x80)
            out.push_back(keyForCharacter(*oem));
        else if (!oem && code >= 0xA0)
            out.push_back(Key{0, 0, code});
        i += length;
    }
    pending_.erase(0, i);
}

}  // namespace vexplat::display
