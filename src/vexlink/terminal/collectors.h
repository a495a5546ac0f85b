// The escape-sequence collectors of Emulation 2 (ANSI), 3 (VT52) and 4
// (VT100): they cut sequences out of the stream and pass the text between
// them to TtyWrite. They and the capture of the scrolled-off rows are
// separate parts of the terminal; until they are linked in, the weak
// references are null and the dispatch shows nothing for those emulations
// rather than printing escape sequences as text.
#pragma once

#include "vexplat/types.h"

__attribute__((weak)) void AnsiWrite(HCTL control, HWND window, const BYTE* bytes, DWORD count);
__attribute__((weak)) void Vt52Write(HCTL control, HWND window, const BYTE* bytes, DWORD count);
__attribute__((weak)) void Vt100Write(HCTL control, HWND window, const BYTE* bytes, DWORD count);

// The Visible capture: the top n screen rows, as text lines, to the file.
__attribute__((weak)) void CaptureVisibleRows(HCTL control, int n);
