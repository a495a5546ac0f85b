/*
 * Chooses between driver notification and timer polling for an open port, and keeps RThreshold in
 * step with AutoProcess. SetUpNotification settles the threshold first, because the driver is
 * given that value, then tries the driver if asked and falls back to polling when it refuses. The
 * bits in NotifyState remember what has to be undone by a later call.
 */
#include "serial/notification.h"

#include <algorithm>

#include "control/instance.h"
#include "control/properties.h"
#include "vexplat/comm.h"
#include "vexplat/user.h"

namespace {

constexpr UINT NOTIFY_TIMER = 1;
constexpr UINT DRIVER_SAFETY_PERIOD = 300;
constexpr std::int16_t AUTOPROCESS_RTHRESHOLD = 64;
// The timer period is 16-bit; a longer Interval gets the longest period
// rather than its low bits. Interval 0 gets the timer's shortest period.
constexpr LONG LONGEST_PERIOD = 65535;

bool AutoProcessReads(const ControlInstance* record) {
    return record->AutoProcess == 1 || record->AutoProcess == 3;
}

// The control uses 0 for off, while the driver takes -1 for it and would read 0 as a real
// threshold.
std::int16_t ThresholdOrOff(std::int16_t threshold) { return threshold == 0 ? -1 : threshold; }

}  // namespace

LRESULT SetUpNotification(HCTL control) {
    ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0) return ERR_NONE;
    const HWND window = HostGetControlWindow(control);

    if (AutoProcessReads(record)) {
        // Saved once only: a program value of 10 is kept here, and a second set-up would otherwise
        // save the 64 over it.
        if ((record->NotifyState & NOTIFY_RTHRESHOLD_SAVED) == 0) {
            record->SavedRThreshold = record->RThreshold;
            record->NotifyState |= NOTIFY_RTHRESHOLD_SAVED;
        }
        record->RThreshold = AUTOPROCESS_RTHRESHOLD;
    } else if (record->AutoProcess == 0 && (record->NotifyState & NOTIFY_RTHRESHOLD_SAVED) != 0) {
        record->RThreshold = record->SavedRThreshold;
        record->NotifyState &= static_cast<BYTE>(~NOTIFY_RTHRESHOLD_SAVED);
    }

    if (record->Notification == 1) {
        if (EnableCommNotification(record->CommID, window, ThresholdOrOff(record->RThreshold),
                                   ThresholdOrOff(record->SThreshold))) {
            record->NotifyState |= NOTIFY_DRIVER_ENABLED;
            if (record->TimerId != 0) KillTimer(window, record->TimerId);
            record->TimerId = SetTimer(window, NOTIFY_TIMER, DRIVER_SAFETY_PERIOD, nullptr);
            return ERR_NONE;
        }
        // The driver refused, so the property itself changes to polling and HandleTimer takes its
        // polling branch from now on.
        record->Notification = 0;
    }

    if ((record->NotifyState & NOTIFY_DRIVER_ENABLED) != 0) {
        // A null window with both thresholds off stops the driver's messages, which would
        // otherwise arrive on top of the polling.
        EnableCommNotification(record->CommID, 0, -1, -1);
        record->NotifyState &= static_cast<BYTE>(~NOTIFY_DRIVER_ENABLED);
    }
    // Lets the first tick raise event 1 if the transmit queue is already low.
    record->SendEventFired = 0;
    if (record->TimerId != 0) KillTimer(window, record->TimerId);
    const auto period = static_cast<UINT>(std::min<long>(record->Interval, LONGEST_PERIOD));
    record->TimerId = SetTimer(window, NOTIFY_TIMER, period, nullptr);
    return record->TimerId == 0 ? ERR_NO_TIMER : ERR_NONE;
}

void StoreRThreshold(HCTL control, std::int16_t threshold) {
    ControlInstance* record = GetRecord(control);
    if ((record->NotifyState & NOTIFY_RTHRESHOLD_SAVED) == 0) {
        record->RThreshold = threshold;
        return;
    }
    // Only the record changes here; the driver keeps the threshold it got from the last
    // SetUpNotification.
    record->SavedRThreshold = threshold;
    if (!AutoProcessReads(record)) record->RThreshold = threshold;
}
