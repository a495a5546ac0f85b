/*
 * Opens and closes the port, drives its output lines and reads its input lines and queue counts.
 * PortOpen decides whether the driver may be called, and CommID names the port while it is open.
 * Opening sets both before the configuration, the notification and the event mask, in that order.
 * Driver errors met in later calls go out as OnComm events through the functions of
 * serial/events.h.
 */
#include "serial/port.h"

#include "control/instance.h"
#include "control/properties.h"
#include "serial/events.h"
#include "serial/notification.h"
#include "serial/settings.h"
#include "transfer/transfer.h"
#include "vexplat/comm.h"
#include "vexplat/user.h"

namespace {}  // namespace

LRESULT OpenPort(HCTL control) {
    ControlInstance* record = GetRecord(control);
    char name[8];
    wsprintf(name, "COM%d", record->CommPort);
    record->CommID = OpenComm(name, static_cast<UINT>(record->InBufferSize),
                              static_cast<UINT>(record->OutBufferSize));
    // CommID now holds the driver's negative error code, and PortOpen has not been touched.
    if (record->CommID < 0) return ERR_DEVICE_UNAVAILABLE;
    // Must come before the two calls below, which do nothing while PortOpen is 0.
    record->PortOpen = -1;

    // A refused configuration leaves the port open without notification.
    if (const LRESULT refused = ApplyPortConfiguration(control)) return refused;
    const LRESULT notification = SetUpNotification(control);
    SetCommEventMask(GetRecord(control)->CommID, COMM_EVENT_MASK);
    return notification;
}

LRESULT ClosePort(HCTL control) {
    // Comes first, while the identifier is still valid and the queues are not yet flushed.
    StopTransferOnPortClose(control);
    ControlInstance* record = GetRecord(control);
    FlushComm(record->CommID, TRANSMIT_QUEUE);
    FlushComm(record->CommID, RECEIVE_QUEUE);
    // DTR can be lowered only through an open identifier, so this has to precede CloseComm.
    EscapeCommFunction(record->CommID, CLRDTR);
    CloseComm(record->CommID);
    record->PortOpen = 0;
    return ERR_NONE;
}

void ClosePortOnDestroy(HCTL control) {
    ControlInstance* record = GetRecord(control);
    // ClosePort expects an open port, but a control can be destroyed without one, and CommID may
    // then be a stale or negative number.
    if (record->PortOpen == 0) return;
    FlushComm(record->CommID, TRANSMIT_QUEUE);
    FlushComm(record->CommID, RECEIVE_QUEUE);
    CloseComm(record->CommID);
    record->PortOpen = 0;
}

LRESULT SetBreakState(HCTL control, bool on) {
    const ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0) return ERR_NONE;
    const std::int16_t result = on ? SetCommBreak(record->CommID) : ClearCommBreak(record->CommID);
    // A failed break shows as an error event, not as a return code. The handler may destroy the
    // control, so nothing is read from the record afterwards.
    if (result != 0) CheckCommErrors(control);
    return ERR_NONE;
}

LRESULT SetDataTerminalReady(HCTL control, std::int16_t enabled) {
    GetRecord(control)->DTREnable = enabled != 0 ? -1 : 0;
    // On a closed port this returns 0, and the stored value takes effect when OpenPort builds the
    // configuration. On an open one the line is then also driven directly, even if the
    // configuration was refused, and the refusal is what the caller gets.
    const LRESULT result = ApplyPortConfiguration(control);
    const ControlInstance* record = GetRecord(control);
    if (record->PortOpen != 0) EscapeCommFunction(record->CommID, enabled != 0 ? SETDTR : CLRDTR);
    return result;
}

LRESULT SetRequestToSend(HCTL control, std::int16_t enabled) {
    ControlInstance* record = GetRecord(control);
    record->RTSEnable = enabled != 0 ? -1 : 0;
    if (record->PortOpen == 0) return ERR_NONE;
    const LRESULT result = ApplyPortConfiguration(control);
    EscapeCommFunction(GetRecord(control)->CommID, enabled != 0 ? SETRTS : CLRRTS);
    return result;
}

bool InputLineOn(HCTL control, InputLine line) {
    const ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0) return false;
    // Called for its result, a pointer to the driver's event word; the modem status byte lies at a
    // fixed offset from it. Passing the usual mask leaves the armed events as they were.
    const WORD* eventWord = SetCommEventMask(record->CommID, COMM_EVENT_MASK);
    if (eventWord == nullptr) return false;
    const BYTE modemStatus = reinterpret_cast<const BYTE*>(eventWord)[MODEM_STATUS_OFFSET];
    switch (line) {
        case InputLine::CD:
            return (modemStatus & MS_RLSD_ON) != 0;
        case InputLine::CTS:
            return (modemStatus & MS_CTS_ON) != 0;
        case InputLine::DSR:
            return (modemStatus & MS_DSR_ON) != 0;
    }
    return false;
}

LRESULT EmptyQueue(HCTL control, std::int16_t value, std::int16_t queue) {
    if (value != 0) return ERR_INVALID_VALUE;
    const ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0) return ERR_NONE;
    if (FlushComm(record->CommID, queue) != 0) {
        CheckCommErrors(control);
    } else {
        // Raises pending errors as the other branch does, and also brings the send latch up to
        // date with the queue.
        RearmThresholds(control);
    }
    return ERR_NONE;
}

LRESULT GetQueueCount(HCTL control, LPARAM result, std::int16_t queue) {
    const ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0) {
        StoreWord(result, 0);
        return ERR_NONE;
    }
    COMSTAT status{};
    const WORD flags = static_cast<WORD>(GetCommError(record->CommID, &status));
    // The count below comes from the status taken before the handlers, so it can be stored without
    // the record even if one of them destroyed the control.
    RaiseErrorEvents(control, flags);
    StoreWord(result,
              static_cast<std::int16_t>(queue == RECEIVE_QUEUE ? status.cbInQue : status.cbOutQue));
    return ERR_NONE;
}
