// The terminal grid: Rows x Columns cells of text and attributes on the far
// heap, plus ScrollRows lines of scroll-back, addressed by one signed buffer
// row: 0..Rows-1 on the screen, -1 (newest) .. -ScrollRows (oldest) behind
// it. A control without an emulation keeps only the sizes.
//
// Every size is computed in size_t: Columns x Rows reaches 65534 and the
// scroll-back ScrollRows x Columns 32767, and a 16-bit product would wrap
// into a block smaller than what is written into it.
#pragma once

#include <cstddef>

#include "vexplat/types.h"

struct ControlInstance;

constexpr long MAX_SCREEN_CELLS = 65534;
constexpr long MAX_SCROLL_BACK_CELLS = 32767;  // also the limit of a ScrollRows set
constexpr BYTE BLANK = 0x20;

// 0, 380 for a size the grid cannot have, 7 when memory runs out (the old
// grid stays). Empties the selection first, whatever the outcome.
LRESULT ResizeScreen(HCTL control, HWND window, std::int16_t columns, std::int16_t rows);

// 0, or 7 when memory runs out. Starts an empty scroll-back of
// scrollRows x Columns cells; the caller has checked the size.
LRESULT ResizeScrollBack(HCTL control, HWND window, std::int16_t scrollRows);

// Frees the four grid blocks and clears their references.
void ReleaseScreen(HCTL control);

bool HasGrid(const ControlInstance* record);

// A buffer row; callers keep -ScrollRows <= row <= Rows - 1.
BYTE* RowText(const ControlInstance* record, int row);
BYTE* RowAttributes(const ControlInstance* record, int row);

// Keeps a buffer row inside -ScrollRows..Rows-1.
int ClampBufferRow(const ControlInstance* record, int row);
