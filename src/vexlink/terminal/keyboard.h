// Keys to the line. Cursor and a few function keys become VT100 sequences
// in VT100 key mode (KeyTranslation 2, Emulation 4 and AutoProcess 2 or 3
// together), and two-byte PC key codes otherwise, whatever AutoProcess
// says; typed characters go out only while AutoProcess includes the
// keyboard. The bytes are sent (and echoed) before the host sees the key,
// so the program's own key events cannot hold a keystroke back.
#pragma once

#include "vexplat/types.h"

// WM_KEYDOWN and WM_CHAR; both are passed on afterwards.
LRESULT HandleKeyDown(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT HandleChar(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
