// Keyboard and mouse input as the display backends deliver it.
#pragma once

#include "vexplat/types.h"

namespace vexplat::user {

// Queues a mouse message at client point (x, y) of `window`. While a window
// has the capture, the message goes to that window instead, in its client
// coordinates (negative or beyond its client area when outside it).
bool postMouseMessage(HWND window, UINT message, WPARAM keys, int x, int y);

// Queues WM_KEYDOWN; `character` (0: none) is what TranslateMessage makes of
// it, `modifiers` KEY_WITH_SHIFT and KEY_WITH_CONTROL.
bool postKeyDown(HWND window, WPARAM virtualKey, char character, LPARAM modifiers = 0);
bool postKeyUp(HWND window, WPARAM virtualKey);

// Queues any message behind the input already waiting (scroll-bar clicks).
bool postInputMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace vexplat::user
