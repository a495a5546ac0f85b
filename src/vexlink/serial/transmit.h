// Transmitting, and the two entry points through which the transfer engine
// moves bytes through a control's port (COMINPUT, COMOUTPUT). Writes never
// block: what does not fit in the transmit queue is dropped and reported as
// OnComm 1010.
#pragma once

#include "vexplat/types.h"

// The Output set: 68 on a closed port. With Echo the bytes are shown on the
// terminal first.
LRESULT SendOutput(HCTL control, HWND window, LPARAM value);

// OutBufferCount: only 0 may be set, which empties the transmit queue.
LRESULT SetOutBufferCount(HCTL control, std::int16_t value);
LRESULT GetOutBufferCount(HCTL control, LPARAM result);

// At most `count` received bytes into `buffer`; 0 while a read waits, the port
// is closed, or fewer than InputLen bytes wait.
std::int16_t ReadForEngine(HCTL control, void* buffer, WORD count);
// 0 when the bytes went to the driver (or there was nothing to do), -1 when
// the driver reported an error.
std::int16_t WriteForEngine(HCTL control, const void* buffer, WORD count);

constexpr UINT PRIVATE_READ_REQUEST = 0x0F00;
constexpr UINT PRIVATE_WRITE_REQUEST = 0x0F01;

// The private read (0x0F00) and write (0x0F01) requests: lParam is a far-heap
// block (FarAlloc) and wParam how many of its bytes to read into or write
// from. Anything else (no such block, a block smaller than wParam, an address)
// is answered with 0 and nothing is touched.
LRESULT HandlePrivateRead(HCTL control, WPARAM size, LPARAM buffer);
LRESULT HandlePrivateWrite(HCTL control, HWND window, WPARAM size, LPARAM buffer);
