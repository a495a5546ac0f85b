// Opening and closing the control's one port, and its output and input
// lines. The port is "COMn" with n = CommPort; the driver's identifier is
// kept in CommID (its negative error code after a failed open).
#pragma once

#include "vexplat/types.h"

// PortOpen set to True on a closed port: 0, 68 when the driver cannot open
// it, 380 when it refuses the configuration (the port then stays open), or
// 260 when no timer is left.
// FlushComm's queue numbers.
constexpr std::int16_t TRANSMIT_QUEUE = 0;
constexpr std::int16_t RECEIVE_QUEUE = 1;

// InBufferCount and OutBufferCount: a set (only 0 is valid) empties the
// queue of an open port; a get raises the pending error events and gives
// the queue's count, 0 while the port is closed.
LRESULT EmptyQueue(HCTL control, std::int16_t value, std::int16_t queue);
LRESULT GetQueueCount(HCTL control, LPARAM result, std::int16_t queue);

LRESULT OpenPort(HCTL control);
// PortOpen set to False on an open port: queued data is dropped and DTR
// lowered before the port closes.
LRESULT ClosePort(HCTL control);
// Destruction: flushed and closed, without lowering DTR first.
void ClosePortOnDestroy(HCTL control);

LRESULT SetBreakState(HCTL control, bool on);
LRESULT SetDataTerminalReady(HCTL control, std::int16_t enabled);
LRESULT SetRequestToSend(HCTL control, std::int16_t enabled);

enum class InputLine { CD, CTS, DSR };
// Live state of an input line, False while the port is closed.
bool InputLineOn(HCTL control, InputLine line);
