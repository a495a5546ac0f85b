// Keys carry the character they type in the bits of lParam above the 32 that
// the key message defines, so TranslateMessage needs no keyboard layout; a
// key-down without it is translated from a small table of the keys that
// type a character whatever the layout.
#include "user/input.h"

#include "user/clock.h"
#include "user/post_queue.h"
#include "user/ui_state.h"
#include "user/window_table.h"
#include "vexplat/testing.h"

using namespace vexplat;
using namespace vexplat::user;

namespace {

static_assert(sizeof(LPARAM) >= 8, "the character rides above the key message's 32 bits");
constexpr LPARAM CHARACTER_GIVEN = LPARAM{1} << 40;
constexpr int CHARACTER_SHIFT = 32;
constexpr LPARAM REPEAT_ONCE = 1;
constexpr LPARAM KEY_RELEASED = 0xC0000000;  // was down, is going up

LPARAM pointParam(int x, int y) {
    return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(static_cast<std::int16_t>(x)),
                                        static_cast<WORD>(static_cast<std::int16_t>(y))));
}

MSG inputMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return MSG{window, message, wParam, lParam, static_cast<DWORD>(now()), POINT{0, 0}};
}

// 0 when the key types nothing.
char characterOfKey(WPARAM key) {
    if (key >= 'A' && key <= 'Z') return static_cast<char>(key - 'A' + 'a');
    if ((key >= '0' && key <= '9') || key == ' ') return static_cast<char>(key);
    switch (key) {
        case VK_ESCAPE:
        case VK_RETURN:
        case VK_BACK:
        case VK_TAB:
            return static_cast<char>(key);
        default:
            return 0;
    }
}

}  // namespace

namespace vexplat::user {

bool postMouseMessage(HWND window, UINT message, WPARAM keys, int x, int y) {
    auto source = windowTable().find(window);
    auto capture = windowTable().find(uiState().capture);
    if (capture && capture->handle != window && source) {
        const POINT from = clientOriginOnScreen(*source);
        const POINT to = clientOriginOnScreen(*capture);
        x += from.x - to.x;
        y += from.y - to.y;
        window = capture->handle;
    }
    return postQueue().postInput(inputMessage(window, message, keys, pointParam(x, y)));
}

bool postKeyDown(HWND window, WPARAM virtualKey, char character, LPARAM modifiers) {
    const LPARAM typed =
        CHARACTER_GIVEN | (modifiers & (KEY_WITH_SHIFT | KEY_WITH_CONTROL)) |
        (static_cast<LPARAM>(static_cast<unsigned char>(character)) << CHARACTER_SHIFT);
    return postQueue().postInput(inputMessage(window, WM_KEYDOWN, virtualKey, REPEAT_ONCE | typed));
}

bool postKeyUp(HWND window, WPARAM virtualKey) {
    return postQueue().postInput(
        inputMessage(window, WM_KEYUP, virtualKey, REPEAT_ONCE | KEY_RELEASED));
}

bool postInputMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return postQueue().postInput(inputMessage(window, message, wParam, lParam));
}

}  // namespace vexplat::user

extern "C" BOOL TranslateMessage(const MSG* msg) {
    if (msg == nullptr || msg->message != WM_KEYDOWN) return FALSE16;
    const char character = (msg->lParam & CHARACTER_GIVEN) != 0
                               ? static_cast<char>((msg->lParam >> CHARACTER_SHIFT) & 0xFF)
                               : characterOfKey(msg->wParam);
    if (character == 0) return FALSE16;
    const LPARAM keyBits = msg->lParam & 0xFFFFFFFF;
    return PostMessage(msg->hwnd, WM_CHAR, static_cast<unsigned char>(character), keyBits);
}

namespace vexplat {

void postKey(HWND window, WPARAM virtualKey, char character) {
    user::postKeyDown(window, virtualKey, character);
}

}  // namespace vexplat
