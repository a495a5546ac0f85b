// The AutoProcess pump: with AutoProcess 1 or 3, received bytes go to the
// terminal without program code. The timer and notification handlers run
// it while no read waits (ReadBusy 0); it drains the receive queue in
// chunks of 256 bytes, one driver read each, and gives way as soon as the
// application has a message waiting.
//
// OnComm 7 fires for every end-of-file byte (26) of a chunk before the
// chunk is shown; its handler may do anything, destroying the control,
// resizing the grid or pumping messages included. A pump of a control
// that is already pumping (from such a handler) does not run.
#pragma once

#include "vexplat/types.h"

constexpr WORD PUMP_CHUNK = 256;

// At most `limit` waiting bytes into `buffer`, after the pending line
// errors were raised; 0 when nothing waits, the port is closed, or the
// driver read failed (that chunk is lost).
WORD ReadChunk(HCTL control, HWND window, BYTE* buffer, WORD limit);

// False when the control no longer exists afterwards.
bool AutoProcessSerial(HCTL control, HWND window);
