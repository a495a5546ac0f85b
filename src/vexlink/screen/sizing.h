// The window size: Width and Height in twips while there is an emulation,
// or exactly the grid with AutoSize; a control without an emulation snaps
// back to its icon size on every WM_SIZE.
#pragma once

#include "vexplat/types.h"

void ApplyWidthHeight(HCTL control, HWND window);

// With AutoSize and an emulation: the window holds exactly the cells and
// the scroll bars, at most the full screen.
void AutoSizeWindow(HCTL control, HWND window);

// WM_SIZE of a control with an emulation; passed on afterwards.
LRESULT TerminalSized(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The window side of an Emulation set: shown or hidden, icon or terminal
// size, and the grid made when the first emulation is chosen.
LRESULT ChangeEmulation(HCTL control, HWND window, std::int16_t emulation);
