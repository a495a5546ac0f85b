// Focus, mouse capture and the caret: one of each for the UI thread.
#include "user/ui_state.h"
#include "user/window_table.h"

using namespace vexplat;
using namespace vexplat::user;

namespace vexplat::user {

UiState& uiState() {
    static UiState state;
    return state;
}

void releaseWindowReferences(HWND window) {
    UiState& state = uiState();
    if (state.focus == window) state.focus = 0;
    if (state.capture == window) state.capture = 0;
    if (state.lastShownTopLevel == window) state.lastShownTopLevel = 0;
    if (state.caret.owner == window) state.caret = CaretState{};
    state.timers.killAllOf(window);
}

}  // namespace vexplat::user

namespace {

bool caretAddressed(HWND window) {
    const CaretState& caret = uiState().caret;
    return caret.owner != 0 && (window == 0 || window == caret.owner);
}

}  // namespace

extern "C" {

HWND GetFocus() { return uiState().focus; }

HWND SetFocus(HWND window) {
    UiState& state = uiState();
    if (window != 0) {
        auto target = windowTable().find(window);
        if (!target || target->destroying) return 0;
    }
    const HWND old = state.focus;
    if (old == window) return old;
    if (windowTable().find(old)) {
        sendTo(old, WM_KILLFOCUS, window, 0);
        // The old window's handler moved the focus itself; that choice stands.
        if (state.focus != old) return old;
    }
    if (window != 0 && !windowTable().find(window)) {
        state.focus = 0;
        return old;
    }
    state.focus = window;
    if (window != 0) sendTo(window, WM_SETFOCUS, windowTable().find(old) ? old : 0, 0);
    return old;
}

HWND SetCapture(HWND window) {
    UiState& state = uiState();
    const HWND old = state.capture;
    if (windowTable().find(window)) state.capture = window;
    return old;
}

HWND GetCapture() { return uiState().capture; }

void ReleaseCapture() { uiState().capture = 0; }

void CreateCaret(HWND window, HBITMAP, std::int16_t width, std::int16_t height) {
    if (!windowTable().find(window)) return;
    UiState& state = uiState();
    // Width or height 0: the system's thin caret, one border (1 pixel) wide.
    state.caret = CaretState{window, width > 0 ? width : 1, height > 0 ? height : 1, 0, 0, 1};
    ++state.caretSerial;
    pictureMayChange();
}

void DestroyCaret() {
    uiState().caret = CaretState{};
    pictureMayChange();
}

void SetCaretPos(std::int16_t x, std::int16_t y) {
    CaretState& caret = uiState().caret;
    if (caret.owner == 0 || (caret.x == x && caret.y == y)) return;
    caret.x = x;
    caret.y = y;
    pictureMayChange();
}

void ShowCaret(HWND window) {
    CaretState& caret = uiState().caret;
    if (caretAddressed(window) && caret.hideCount > 0) {
        --caret.hideCount;
        pictureMayChange();
    }
}

void HideCaret(HWND window) {
    if (!caretAddressed(window)) return;
    ++uiState().caret.hideCount;
    pictureMayChange();
}

}  // extern "C"

namespace vexplat {

CaretState caretState() { return uiState().caret; }

}  // namespace vexplat
