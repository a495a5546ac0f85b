// The text properties of the grid: Text and ScrollText read it as lines
// without their trailing spaces, each followed by CR LF; Disp and Text
// write to the terminal; CursorRow and CursorColumn are 1-based views of
// the cursor.
#pragma once

#include "vexplat/types.h"

// 70 without a grid, 7 when the copy cannot be made.
LRESULT GetScreenText(HCTL control, LPARAM result);
LRESULT GetScrollBackText(HCTL control, LPARAM result);

// Disp: the string through the current emulation. Text: a form feed
// through the teletype first, which clears the screen whatever the
// emulation.
LRESULT SetDisp(HCTL control, HWND window, WORD index, LPARAM value);
LRESULT SetText(HCTL control, HWND window, WORD index, LPARAM value);

// 0 and 1 both name the first row or column; beyond the grid is 380.
LRESULT SetCursorPosition(HCTL control, HWND window, WORD index, LPARAM value);
