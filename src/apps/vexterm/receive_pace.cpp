#include "receive_pace.h"

#include <vexplat/kernel.h>

namespace vexterm {
namespace {

constexpr std::int32_t MANUAL = 0;
constexpr std::int32_t DRIVER = 1;
constexpr std::int32_t BUSY_INTERVAL_MS = 1;
constexpr std::uint32_t BUSY_FOR_MS = 1000;

}  // namespace

void ReceivePace::configure(ControlLink& control) {
    control.set("Interval", BUSY_INTERVAL_MS);
    control.set("Notification", DRIVER);
    busy_ = false;
}

void ReceivePace::expect(ControlLink& control) {
    busyUntil_ = GetTickCount() + BUSY_FOR_MS;
    if (!busy_) become(control, true);
}

void ReceivePace::look(ControlLink& control) {
    if (control.getInt("InBufferCount").value_or(0) > 0) expect(control);
}

void ReceivePace::settle(ControlLink& control) {
    if (busy_ && static_cast<std::int32_t>(GetTickCount() - busyUntil_) >= 0)
        become(control, false);
}

void ReceivePace::become(ControlLink& control, bool busy) {
    busy_ = busy;
    // The field is written while the port is open; setting Interval then sets
    // notification up again in the mode the field names.
    control.set("Notification", busy ? MANUAL : DRIVER);
    control.set("Interval", BUSY_INTERVAL_MS);
}

}  // namespace vexterm
