// The escape-sequence collectors of Emulation 2 (ANSI), 3 (VT52) and 4
// (VT100): they cut sequences out of the stream and pass the text between
// them to TtyWrite.
#pragma once

#include "vexplat/types.h"

void AnsiWrite(HCTL control, HWND window, const BYTE* bytes, DWORD count);
void Vt52Write(HCTL control, HWND window, const BYTE* bytes, DWORD count);
void Vt100Write(HCTL control, HWND window, const BYTE* bytes, DWORD count);

// The Visible capture: the top n screen rows, as text lines, to the file.
void CaptureVisibleRows(HCTL control, int n);
