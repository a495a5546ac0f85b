// Marking text with the left mouse button, and the selection properties.
// Button down fixes the anchor (Shift keeps the old one) and captures the
// mouse; every move while captured moves the end; button up releases the
// capture. SelStart and SelLength count cells row by row, row x Columns +
// column, in 32 bits; SelText is the marked text without trailing spaces.
#pragma once

#include "vexplat/types.h"

// WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP; each reaches the host once.
LRESULT HandleButtonDown(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT HandleMouseMove(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT HandleButtonUp(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct CellPoint {
    int row;  // buffer row
    int column;
};
// The cell under a client point, by the widths of the row's text in the
// control's font. The last column is never answered.
CellPoint HitTest(HCTL control, HWND window, int x, int y);
void SetSelection(HCTL control, HWND window, int anchorRow, int anchorColumn, int endRow,
                  int endColumn);

LONG SelectionStart(HCTL control);
LONG SelectionLength(HCTL control);
// 0, or 380 for a position outside the screen.
LRESULT SetSelectionStart(HCTL control, HWND window, LONG position);
LRESULT SetSelectionLength(HCTL control, HWND window, LONG length);
// 0, 7 when the copy cannot be made, 70 without a grid.
LRESULT GetSelText(HCTL control, LPARAM result);
