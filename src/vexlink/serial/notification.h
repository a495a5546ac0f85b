// How port activity reaches the control: a window timer (Manual) or the
// driver's WM_COMMNOTIFY (Driver).
#pragma once

#include "vexplat/types.h"

// 0, or 260 when no timer could be made. A closed port sets up nothing.
LRESULT SetUpNotification(HCTL control);
