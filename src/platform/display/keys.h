// Keys as the displays decode them, and the terminal's key sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexplat/user.h"

namespace vexplat::display {

struct Key {
    WPARAM virtualKey = 0;
    char character = 0;    // what TranslateMessage makes of it (0: nothing)
    char32_t unicode = 0;  // a typed character code page 437 lacks (WM_UNICHAR)
    bool operator==(const Key&) const = default;
};

constexpr WPARAM VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24;
constexpr WPARAM VK_INSERT = 0x2D, VK_SPACE = 0x20;

// The key that types a character (CP437 byte `oem`): its virtual key on a US
// layout, the character as typed.
Key keyForCharacter(unsigned char oem);

// Bytes from a terminal to keys: UTF-8 text, control characters, and the
// CSI and SS3 sequences of the cursor and function keys. A character that
// code page 437 lacks comes as its own (unicode). An Esc that may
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
