// The terminal grid: Rows x Columns cells of text and attributes on the far
// heap, plus ScrollRows lines of scroll-back. A control without an emulation
// keeps only the sizes.
#pragma once

#include "vexplat/types.h"

// 0, 380 for a size the grid cannot have, 7 when memory runs out. Empties
// the selection first, whatever the outcome.
LRESULT ResizeScreen(HCTL control, HWND window, std::int16_t columns, std::int16_t rows);

// 0, or 7 when memory runs out. Starts an empty scroll-back of
// scrollRows x Columns cells; the caller has checked the size.
LRESULT ResizeScrollBack(HCTL control, HWND window, std::int16_t scrollRows);

// Frees the four grid blocks and clears their references.
void ReleaseScreen(HCTL control);
