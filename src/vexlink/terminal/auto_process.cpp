#include "terminal/auto_process.h"

#include <algorithm>
#include <iterator>

#include "control/instance.h"
#include "serial/events.h"
#include "terminal/dispatch.h"
#include "vexplat/comm.h"
#include "vexplat/user.h"

namespace {

constexpr BYTE END_OF_FILE = 26;
constexpr std::int16_t NOTIFICATION_DRIVER = 1;
constexpr UINT SAFETY_TIMER = 1;
constexpr UINT SAFETY_INTERVAL_MS = 300;

// Controls whose pump is running, innermost last. A pump can only nest
// through an event handler, so the depth stays small.
HCTL Pumping[16];
std::size_t PumpDepth = 0;

bool IsPumping(HCTL control) {
    return std::find(Pumping, Pumping + PumpDepth, control) != Pumping + PumpDepth;
}

bool RaiseEndOfFileEvents(HCTL control, HWND window, const BYTE* chunk, WORD count) {
    for (WORD i = 0; i < count; ++i) {
        if (chunk[i] == END_OF_FILE && !RaiseCommEvent(control, window, EventEOF)) return false;
    }
    return true;
}

bool MessageWaiting() {
    MSG message;
    return PeekMessage(&message, 0, 0, 0, PM_NOREMOVE) != 0;
}

// Returns with the control gone or the queue drained as far as this pass goes.
bool Pump(HCTL control, HWND window) {
    // Each pass reads into its own buffer: a nested pump of another control
    // must not see or overwrite these bytes.
    BYTE chunk[PUMP_CHUNK];
    for (;;) {
        const WORD count = ReadChunk(control, window, chunk, PUMP_CHUNK);
        if (!ControlAlive(control, window)) return false;
        if (!RaiseEndOfFileEvents(control, window, chunk, count)) return false;
        if (count > 0) TerminalWrite(control, window, chunk, count);
        if (!ControlAlive(control, window)) return false;
        if (MessageWaiting() || count < PUMP_CHUNK) return true;
    }
}

}  // namespace

WORD ReadChunk(HCTL control, HWND window, BYTE* buffer, WORD limit) {
    const ControlInstance* record = GetRecord(control);
    if (record == nullptr || limit == 0 || record->PortOpen == 0) return 0;
    const std::int16_t commId = record->CommID;
    COMSTAT status{};
    const WORD flags = static_cast<WORD>(GetCommError(commId, &status));
    if (!RaiseErrorEvents(control, flags) || !ControlAlive(control, window)) return 0;
    // An error handler may have closed the port or opened another one.
    record = GetRecord(control);
    if (record->PortOpen == 0 || record->CommID != commId) return 0;

    WORD count = static_cast<WORD>(std::min<UINT>(status.cbInQue, limit));
    if (count == 0) return 0;
    if (ReadComm(commId, buffer, static_cast<std::int16_t>(count)) != count) count = 0;
    if (!CheckCommErrors(control)) return 0;
    if (ControlAlive(control, window)) RearmThresholds(control);
    return count;
}

bool AutoProcessSerial(HCTL control, HWND window) {
    if (IsPumping(control) || PumpDepth == std::size(Pumping)) return true;
    ControlInstance* record = GetRecord(control);
    const bool driverMode = record->Notification == NOTIFICATION_DRIVER;
    if (driverMode && record->TimerId != 0) {
        KillTimer(window, record->TimerId);
        record->TimerId = 0;
    }

    Pumping[PumpDepth++] = control;
    const bool alive = Pump(control, window);
    // Nested pumps of other controls have finished by now.
    --PumpDepth;
    if (!alive) return false;

    record = GetRecord(control);
    if (driverMode && record->PortOpen != 0 && record->TimerId == 0) {
        record->TimerId =
            static_cast<WORD>(SetTimer(window, SAFETY_TIMER, SAFETY_INTERVAL_MS, nullptr));
    }
    return true;
}
