#include "serial/notification.h"

#include "control/instance.h"
#include "control/properties.h"

LRESULT SetUpNotification(HCTL control) {
    const ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0) return ERR_NONE;
    // Thresholds, driver notification and the timer come with the comm driver.
    return ERR_NOT_AVAILABLE;
}
