// The one entry through which bytes reach the terminal (received data, the
// Disp and Text properties, local echo), and the other direction: bytes the
// terminal itself sends to the line.
#pragma once

#include "vexplat/types.h"

// The Binary capture, then the collector of the current emulation, then the
// caret at the cursor.
void TerminalWrite(HCTL control, HWND window, const BYTE* bytes, DWORD count);

// Written to an open port; dropped while it is closed.
void SendToLine(HCTL control, HWND window, const BYTE* bytes, DWORD count);
// SendToLine, then TerminalWrite of the same bytes when Echo is set.
void SendAndEcho(HCTL control, HWND window, const BYTE* bytes, DWORD count);

// Appends to the capture file; a failed write is not reported.
void CaptureBytes(HFILE file, const BYTE* bytes, DWORD count);
