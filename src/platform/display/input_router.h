// Input from a display on its way to windows: the window under the mouse,
// the capture, the focus, and the standard scroll bars, whose clicks become
// WM_VSCROLL and WM_HSCROLL. Every display feeds it the same way, with
// points in its top-level window's surface coordinates.
#pragma once

#include "vexplat/types.h"

namespace vexplat::display {

enum class MouseAction { Down, Up, Move };

// The left button only; `shift` and `buttonHeld` make the key state.
void routeMouse(HWND topLevel, MouseAction action, int x, int y, bool shift, bool buttonHeld);
// The middle button and the wheel (`delta` in WHEEL_DELTA units, positive
// up) go to the window under the point, or to the one with the capture.
void routeMiddleButton(HWND topLevel, bool down, int x, int y);
void routeWheel(HWND topLevel, int x, int y, int delta);
// Repeats a held scroll-bar arrow or page click; call it every frame.
void routeTick();

// A key for the focus window (or, when the focus is elsewhere, the top-level window).
void routeKeyDown(HWND topLevel, WPARAM virtualKey, char character, LPARAM modifiers = 0);
void routeKeyUp(HWND topLevel, WPARAM virtualKey);
// A typed character code page 437 lacks, as WM_UNICHAR to the same window.
void routeUnicodeCharacter(HWND topLevel, char32_t character);

// The deepest shown window at a point of a top-level window's surface.
HWND windowAt(HWND topLevel, int x, int y);

// Forgets a scroll-bar click in progress (the display closes).
void resetRouting();

}  // namespace vexplat::display
