// The window size: Width and Height in twips while there is an emulation;
// a control without one snaps back to its icon size on every WM_SIZE.
#pragma once

#include "vexplat/types.h"

void ApplyWidthHeight(HCTL control, HWND window);
