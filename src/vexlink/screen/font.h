// The cell size: every cell is as large as "x" in the control's font.
#pragma once

#include "vexplat/types.h"

void MeasureCell(HCTL control, HWND window);
