// Inspection and fault hooks for tests and for vexsh. Not used by the control.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexplat/types.h"

namespace vexplat {

// --- user/ ---
struct CaretState {
    HWND owner = 0;  // 0: no caret
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    int hideCount = 0;  // shown while 0
};
CaretState caretState();

struct ScrollBarState {
    bool shown = false;
    int minPos = 0;
    int maxPos = 0;
    int pos = 0;
};
ScrollBarState scrollBarState(HWND window, int bar);

// Posts WM_KEYDOWN for `virtualKey`; TranslateMessage of that message then
// makes WM_CHAR `character` (0: none).
void postKey(HWND window, WPARAM virtualKey, char character);

// --- gdi/ ---
// Colour of a client pixel of a window (0x00RRGGBB), or -1 outside.
std::int64_t clientPixel(HWND window, int x, int y);

// --- kernel/ ---
// The next `count` far-heap and global allocations succeed, the ones after
// fail; -1 turns failures off.
void failAllocationsAfter(int count);
int messageBeepCount();
// The transfer progress windows now open, with the lines each shows.
struct ProgressWindow {
    HWND window;
    int style;  // 1 modeless, 2 modal
    std::vector<std::string> lines;
};
std::vector<ProgressWindow> transferProgressWindows();

}  // namespace vexplat
