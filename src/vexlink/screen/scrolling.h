// The view: the window shows the grid from buffer row TopRow and column
// LeftColumn on, reaching up into the scroll-back while TopRow is negative.
// The two window scroll bars follow the view; AutoScroll moves it after
// the cursor.
#pragma once

#include "vexplat/types.h"

// The cursor-following modes of EnsureCursorVisible.
constexpr int AFTER_OUTPUT = 0;
constexpr int AFTER_KEY = 1;
constexpr int BACK_TO_CURSOR = 2;  // Esc typed while the view is in the scroll-back

// Ranges from the window size; pins the view when everything fits. Changes
// the view fields without scrolling or invalidating anything.
void UpdateScrollBars(HCTL control, HWND window);
void HideScrollBars(HWND window);

// Moves the picture and paints the uncovered strip at once. Returns top.
std::int16_t ScrollViewTo(HCTL control, HWND window, int left, int top);

// WM_VSCROLL and WM_HSCROLL; both are passed on afterwards.
LRESULT HandleScrollMessage(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

void EnsureCursorVisible(HCTL control, HWND window, int mode);
