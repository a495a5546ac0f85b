// The character output engine: bytes become cells at the cursor. A teletype's
// control codes act (BEL, BS, TAB, LF, FF, CR, and SO/SI for VT100), other
// bytes are printed with CurrentAttribute and wrap at the right margin, and
// a line feed on the last row scrolls the screen up, one line or, with
// FastScroll and a large receive backlog, several at once. Lines that leave
// the top go to the scroll-back through RetireTopLines.
//
// Rows are stored, not drawn, byte by byte: a row is painted when the
// cursor leaves it and once at the end of each block, and a scroll moves
// the window picture and paints only the uncovered strip.
#pragma once

#include "vexplat/types.h"

void TtyWrite(HCTL control, HWND window, const BYTE* bytes, DWORD count);
// The same, the cursor row left unpainted at the end for the caller's FinishTextRow.
void TtyWriteLeavingRow(HCTL control, HWND window, const BYTE* bytes, DWORD count);

// After output: paints the cursor row and brings the cursor into view.
void FinishTextRow(HCTL control, HWND window);

// Leaves the cursor on the first blank row; the column is the caller's.
void ScrollUp(HCTL control, HWND window);

// Before the top n screen rows are overwritten or moved away.
void RetireTopLines(HCTL control, HWND window, int n);

void RepaintCursorRow(HCTL control, HWND window);
