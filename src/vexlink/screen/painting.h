// Painting: runs of cells with the same displayed attribute, one ExtTextOut
// each with an opaque background, in colours from the 16-entry palette
// through the ColorFilter mapping. Selected cells show their attribute
// complemented. Without a grid the window is grey; below the last screen
// row it is black.
#pragma once

#include "vexplat/types.h"

struct ControlInstance;

extern const COLORREF Palette[16];

constexpr std::int16_t FILTER_FULL_COLOR = 0;
constexpr std::int16_t FILTER_GRAYSCALE = 1;
constexpr std::int16_t FILTER_BLACK_AND_WHITE = 2;

BYTE FilterAttribute(const ControlInstance* record, BYTE attribute, std::int16_t filter);

// Buffer rows firstRow .. firstRow + count - 1, as far as they are in view.
void RepaintRows(HCTL control, HWND window, HDC dc, int firstRow, int count);

// WM_PAINT: the icon of a control without an emulation, else the rows of
// the paint rectangle. Passed on afterwards.
LRESULT PaintControl(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
