// Creation and destruction of a control: the creation values of the record,
// and the release of what the record owns.
#pragma once

#include "vexplat/types.h"

LRESULT CreateControl(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DestroyControl(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
