// The control procedure: every window message and host message of every
// control arrives here.
#pragma once

#include "host/host_calls.h"

VEXLINK_EXPORT LRESULT COMMCONTROLPROC(HCTL control, HWND window, UINT message, WPARAM wParam,
                                       LPARAM lParam);
