// State of the one UI thread besides the windows: focus, capture, caret,
// timers and the quit request.
#pragma once

#include "user/timers.h"
#include "vexplat/testing.h"

namespace vexplat::user {

struct UiState {
    HWND focus = 0;
    HWND capture = 0;
    HWND lastShownTopLevel = 0;
    CaretState caret;
    std::uint32_t caretSerial = 0;  // tells a re-created caret from the one BeginPaint hid
    TimerTable timers;
    bool quitPending = false;
    WPARAM quitCode = 0;
};

UiState& uiState();

// Drops focus, capture, caret and timers a dying window still holds.
void releaseWindowReferences(HWND window);

}  // namespace vexplat::user
