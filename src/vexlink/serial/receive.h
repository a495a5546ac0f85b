// Receiving: Input takes a block of waiting bytes, LineInput one line ended
// by a carriage return. Both wait up to InTimeOut ms for their data while
// they dispatch the task's messages, so anything, this control's own
// destruction included, can run inside them. ReadBusy keeps a second read,
// COMINPUT and the receive event out while one waits.
#pragma once

#include "vexplat/types.h"

// The Input get: the value goes to resultSlot (empty until bytes are read).
LRESULT ReadInput(HCTL control, HWND window, LPARAM resultSlot);
// The LineInput get.
LRESULT ReadLine(HCTL control, HWND window, LPARAM resultSlot);

// Dispatches every waiting message; a WM_QUIT found is posted again and
// ends the pumping.
void PumpMessages();

// InBufferCount: only 0 may be set, which empties the receive queue.
LRESULT SetInBufferCount(HCTL control, std::int16_t value);
LRESULT GetInBufferCount(HCTL control, LPARAM result);
