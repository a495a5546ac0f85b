// The OnComm event and what raises it.
//
// Before OnComm fires, CommEvent holds the code: 1..7 activity, 1001..1010
// line and queue errors (100, transfer status, belongs to file transfer).
// Port activity is noticed by a window timer every Interval ms (Manual) or by
// the driver's WM_COMMNOTIFY with a 300 ms safety timer (Driver).
//
// The handler runs inside the call that raises the event and may do
// anything, destroying the control included. Every function here that can
// raise an event answers whether the control still exists afterwards; a
// caller that gets false touches neither the record nor the driver again.
// After a true answer, callers fetch the record again.
#pragma once

#include "vexplat/types.h"

enum CommEventCode : std::int16_t {
    EventSend = 1,
    EventReceive = 2,
    EventCTS = 3,
    EventDSR = 4,
    EventCD = 5,
    EventRing = 6,
    EventEOF = 7,
    ErrorBreak = 1001,
    ErrorCTSTimeout = 1002,
    ErrorDSRTimeout = 1003,
    ErrorFrame = 1004,
    ErrorReceiveTimeout = 1005,
    ErrorOverrun = 1006,
    ErrorCDTimeout = 1007,
    ErrorReceiveOverflow = 1008,
    ErrorParity = 1009,
    ErrorTransmitFull = 1010,
};

// Every event bit the control asks the driver for.
constexpr WORD COMM_EVENT_MASK = 0x34F8;

// Whether `window` still belongs to `control`.
bool ControlAlive(HCTL control, HWND window);

// Stores the code and fires OnComm; a window that is no longer the
// control's drops the event.
bool RaiseCommEvent(HCTL control, HWND window, std::int16_t code);

// One event per flag, in a fixed order (break, CTS and DSR time-outs, frame,
// overrun, CD time-out, receive overflow, parity, transmit full).
bool RaiseErrorEvents(HCTL control, WORD errorFlags);

// While the port is open: the driver's pending error flags as events.
bool CheckCommErrors(HCTL control);

// Line changes and breaks accumulated in the driver's event word, then the
// mask armed again.
bool ProcessEventWord(HCTL control, HWND window, std::int16_t commId);

// After reads, writes and flushes: pending errors as events, and event 1
// made possible again once the transmit queue is above SThreshold.
bool RearmThresholds(HCTL control);

// The WM_COMMNOTIFY and WM_TIMER branches of the control procedure.
LRESULT HandleCommNotify(HCTL control, HWND window, WPARAM commId, LPARAM flags);
LRESULT HandleTimer(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Byte 26 in a block: 0 none, 1 as the last byte, 2 with more bytes after it.
int FindEndOfFile(const BYTE* block, DWORD count);
