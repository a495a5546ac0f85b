// Keys as the displays decode them, and the terminal's key sequences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexplat/user.h"

namespace vexplat::display {

// A mouse report of the terminal's (SGR form): the button as the terminal
// numbers it (0 left, 1 middle, 64 wheel up, 65 wheel down), the cell, 0-based.
struct MouseReport {
    int button = 0;
    int x = 0;
    int y = 0;
    bool released = false;
    bool motion = false;  // moved with the button held
    bool shift = false;
    bool operator==(const MouseReport&) const = default;
};

struct Key {
    WPARAM virtualKey = 0;
    char character = 0;                // what TranslateMessage makes of it (0: nothing)
    char32_t unicode = 0;              // a typed character code page 437 lacks (WM_UNICHAR)
    LPARAM modifiers = 0;              // KEY_WITH_SHIFT, KEY_WITH_CONTROL
    std::optional<MouseReport> mouse;  // a mouse report rather than a key

    constexpr Key(WPARAM key = 0, char typed = 0, char32_t other = 0, LPARAM held = 0)
        : virtualKey(key), character(typed), unicode(other), modifiers(held) {}
    explicit constexpr Key(const MouseReport& report) : mouse(report) {}
    bool operator==(const Key&) const = default;
};

// The key that types a character (CP437 byte `oem`): its virtual key on a US
// layout, the character as typed.
Key keyForCharacter(unsigned char oem);

// Bytes from a terminal to keys: UTF-8 text, control characters, and the
// CSI and SS3 sequences of the cursor and function keys (with the xterm
// modifier parameter, "CSI 5;2~" for Shift-PageUp), and SGR mouse reports
// ("CSI < b;x;y M", m for a release). A character that code page 437 lacks
// comes as its own (unicode). An Esc that may
// start a sequence is held until more bytes decide it or flush() says the
// wait is over. Sequences it does not know are dropped whole.
class TerminalKeyDecoder {
public:
    std::vector<Key> feed(std::string_view bytes);
    std::vector<Key> flush();
    bool holding() const { return !pending_.empty(); }

private:
    void decode(std::vector<Key>& out, bool final);
    std::string pending_;
};

}  // namespace vexplat::display
