// The one clock behind GetTickCount and the timers.
//
// Time is kept as 64-bit milliseconds so deadlines never wrap; GetTickCount
// hands out the low 32 bits, which wrap the way the original tick count does.
// The real clock is the monotonic clock; the virtual clock moves only when
// the loop moves it.
#pragma once

#include <cstdint>

#include "vexplat/loop.h"

namespace vexplat::user {

using Millis = std::uint64_t;

ClockKind currentClockKind();
Millis now();
// Real monotonic milliseconds, whatever the clock kind (for waits on descriptors).
Millis realNow();

// Virtual clock only: moves time forward to `when` (never backwards).
void moveVirtualTo(Millis when);

// Switches the clock; answers the new current time.
Millis switchClock(ClockKind kind, std::uint32_t start);

}  // namespace vexplat::user
