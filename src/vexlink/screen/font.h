// The font, the cell size and the caret. Every cell is as large as "x" in
// the control's font; the caret marks the cursor cell while the control has
// the focus.
#pragma once

#include "vexplat/types.h"

void MeasureCell(HCTL control, HWND window);

// Puts the caret on the cursor cell; nothing without a caret.
void PlaceCaret(HCTL control, HWND window);

// WM_SETFONT, WM_SETFOCUS, WM_KILLFOCUS; each is passed on afterwards.
LRESULT ChangeFont(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT GainFocus(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT LoseFocus(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
