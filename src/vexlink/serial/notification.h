// How port activity reaches the control: a window timer (Manual) or the
// driver's WM_COMMNOTIFY (Driver).
//
// While AutoProcess reads serial input, RThreshold is 64 and the program's
// own value waits in SavedRThreshold (NOTIFY_RTHRESHOLD_SAVED). Both that and
// NOTIFY_DRIVER_ENABLED are per control, so neither a second set-up nor
// another control can overwrite them.
#pragma once

#include "vexplat/types.h"

constexpr BYTE NOTIFY_RTHRESHOLD_SAVED = 0x01;
constexpr BYTE NOTIFY_DRIVER_ENABLED = 0x02;

// 0, or 260 when no timer could be made. A closed port sets up nothing.
LRESULT SetUpNotification(HCTL control);

// RThreshold set by the program: while AutoProcess holds it at 64, the new
// value is the one kept for later.
void StoreRThreshold(HCTL control, std::int16_t threshold);
