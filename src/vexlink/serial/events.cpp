/*
 * Turns what the driver reports about a port (error flags, queue counts, event word) into
 * CommEvent codes and OnComm calls. HandleCommNotify and HandleTimer take one status snapshot,
 * then work through errors, receiving, sending and line changes, with RaiseCommEvent as the one
 * place that fires. Since a handler can destroy the control or swap its port, they test for both
 * between steps and fetch the record anew. In driver mode the timer reports errors itself but
 * leaves receiving and sending to a WM_COMMNOTIFY it posts.
 */
#include "serial/events.h"

#include "control/instance.h"
#include "host/library.h"
#include "terminal/auto_process.h"
#include "vexplat/comm.h"
#include "vexplat/user.h"

namespace {

// A flag without a row in the table below raises nothing.
struct ErrorEvent {
    WORD flag;
    std::int16_t code;
};

// The order in which simultaneous errors are reported.
constexpr ErrorEvent ErrorEvents[] = {
    {CE_BREAK, ErrorBreak},
    {CE_CTSTO, ErrorCTSTimeout},
    {CE_DSRTO, ErrorDSRTimeout},
    {CE_FRAME, ErrorFrame},
    {CE_OVERRUN, ErrorOverrun},
    {CE_RLSDTO, ErrorCDTimeout},
    {CE_RXOVER, ErrorReceiveOverflow},
    {CE_RXPARITY, ErrorParity},
    {CE_TXFULL, ErrorTransmitFull},
};

// EV_ERR has no row because it carries no code of its own; ProcessEventWord reads the error flags
// for it.
struct LineEvent {
    WORD bit;
    std::int16_t code;
};

// Line changes in the order they are reported; a break here comes on top of
// the one the error flags may report.
// clang-format off
constexpr LineEvent LineEvents[] = {
    {EV_CTS, EventCTS},
    {EV_DSR, EventDSR},
    {EV_RLSD, EventCD},
    {EV_RINGTE, EventRing},
    {EV_BREAK, ErrorBreak},
};
// clang-format on

bool AutoProcessReads(const ControlInstance* record) {
    return record->AutoProcess == 1 || record->AutoProcess == 3;
}

// A handler may have closed the port, or closed it and opened another one
// under a new identifier; the old identifier may by now be another control's.
bool SamePort(HCTL control, std::int16_t commId) {
    // Both tests are needed: ClosePort leaves the old number in CommID, so an equal identifier
    // alone does not prove an open port. The control must still exist, since its record is read.
    const ControlInstance* record = GetRecord(control);
    return record->PortOpen != 0 && record->CommID == commId;
}

// The receive side of both handlers: the terminal's pump, or event 2.
bool ReceiveSide(HCTL control, HWND window, UINT waiting) {
    const ControlInstance* record = GetRecord(control);
    // A read in progress takes the bytes itself, so nothing is raised and true lets the caller go
    // on. AutoProcess comes before the threshold. With RThreshold 10, 9 waiting bytes raise
    // nothing and 10 raise event 2.
    if (record->ReadBusy != 0) return true;
    if (AutoProcessReads(record)) return AutoProcessSerial(control, window);
    if (record->RThreshold == 0 || waiting < static_cast<UINT>(record->RThreshold)) return true;
    return RaiseCommEvent(control, window, EventReceive);
}

// Reads the queue status and reports the error flags it returns. False when
// the control has gone or its port is no longer `commId`.
bool StatusAndErrors(HCTL control, HWND window, std::int16_t commId, COMSTAT& status) {
    // The driver clears its error flags as it returns them, so they must be reported from this
    // copy. The counts in `status` date from before any handler ran.
    const WORD flags = static_cast<WORD>(GetCommError(commId, &status));
    if (!RaiseErrorEvents(control, flags)) return false;
    return ControlAlive(control, window) && SamePort(control, commId);
}

}  // namespace

// Asks by window handle, so the record of a control that may be gone is not read.
bool ControlAlive(HCTL control, HWND window) { return HostGetControlFromWindow(window) == control; }

bool RaiseCommEvent(HCTL control, HWND window, std::int16_t code) {
    if (!ControlAlive(control, window)) return false;
    GetRecord(control)->CommEvent = code;
    HostFireEvent(control, 0, nullptr);
    return ControlAlive(control, window);
}

bool RaiseErrorEvents(HCTL control, WORD errorFlags) {
    // Fetched before the first event, because a control destroyed by a handler can no longer be
    // asked for its window. Flags CE_FRAME and CE_BREAK together raise 1001, then 1004. The flags
    // are a copy, so the second is still raised if the first handler closes the port.
    const HWND window = HostGetControlWindow(control);
    for (const ErrorEvent& error : ErrorEvents) {
        if ((errorFlags & error.flag) == 0) continue;
        if (!RaiseCommEvent(control, window, error.code)) return false;
    }
    return ControlAlive(control, window);
}

bool CheckCommErrors(HCTL control) {
    const ControlInstance* record = GetRecord(control);
    // True says that the control exists, not that the port is open.
    if (record->PortOpen == 0) return true;
    return RaiseErrorEvents(control, static_cast<WORD>(GetCommError(record->CommID, nullptr)));
}

bool ProcessEventWord(HCTL control, HWND window, std::int16_t commId) {
    // Reading the word also clears the masked bits in the driver, so a change is reported once and
    // one that arrives during a handler waits for the next call.
    const WORD word = GetCommEventMask(commId, COMM_EVENT_MASK);
    for (const LineEvent& line : LineEvents) {
        if ((word & line.bit) == 0) continue;
        if (!RaiseCommEvent(control, window, line.code)) return false;
    }
    if ((word & EV_ERR) != 0 && !CheckCommErrors(control)) return false;
    // A handler may have closed the port, and then the identifier must not be used. The answer is
    // still true, as it speaks of the control alone.
    if (SamePort(control, commId)) SetCommEventMask(commId, COMM_EVENT_MASK);
    return true;
}

bool RearmThresholds(HCTL control) {
    const ControlInstance* record = GetRecord(control);
    if (record->PortOpen == 0) return true;
    COMSTAT status{};
    const WORD flags = static_cast<WORD>(GetCommError(record->CommID, &status));
    if (!RaiseErrorEvents(control, flags)) return false;
    ControlInstance* after = GetRecord(control);
    // With SThreshold 5, a queue of 20 allows event 1 again for when it drains; a queue of exactly
    // 5 leaves the latch as it is.
    if (status.cbOutQue > static_cast<UINT>(after->SThreshold)) after->SendEventFired = 0;
    return true;
}

LRESULT HandleCommNotify(HCTL control, HWND window, WPARAM commId, LPARAM flags) {
    // Cleared before any test, so that even a notification dropped below lets the driver-mode
    // timer look at the queues again.
    NotifyPending = 0;
    if (!ControlAlive(control, window)) return 0;
    const ControlInstance* record = GetRecord(control);
    if (record->TransferDirection != 0) return 0;
    // A notification still queued from a port closed since, or meant for an
    // identifier this control no longer holds, is not ours to act on.
    const auto id = static_cast<std::int16_t>(commId);
    if (!SamePort(control, id)) return 0;

    COMSTAT status{};
    if (!StatusAndErrors(control, window, id, status)) return 0;
    GetRecord(control)->ReceiveBacklog = status.cbInQue;

    const WORD notified = LOWORD(static_cast<std::uint32_t>(flags));
    if ((notified & CN_RECEIVE) != 0) {
        if (!ReceiveSide(control, window, status.cbInQue)) return 0;
        if (!SamePort(control, id)) return 0;
    }
    if ((notified & CN_TRANSMIT) != 0) {
        ControlInstance* current = GetRecord(control);
        if (current->SThreshold != 0 && status.cbOutQue <= static_cast<UINT>(current->SThreshold)) {
            // Set before the event: a handler that refills the queue may clear the latch through
            // RearmThresholds, and setting it afterwards would undo that.
            current->SendEventFired = 1;
            if (!RaiseCommEvent(control, window, EventSend)) return 0;
            if (!SamePort(control, id)) return 0;
        }
    }
    if ((notified & CN_EVENT) != 0) {
        if (!CheckCommErrors(control)) return 0;
        if (!SamePort(control, id)) return 0;
    }
    // The event word is read whichever bits were notified. The answer is not needed, since nothing
    // below touches the control.
    ProcessEventWord(control, window, id);
    return 0;
}

LRESULT HandleTimer(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const ControlInstance* record = GetRecord(control);
    if (record->TransferDirection != 0 || record->PortOpen == 0) return 0;
    const std::int16_t id = record->CommID;

    COMSTAT status{};
    if (record->Notification == 0) {
        if (!StatusAndErrors(control, window, id, status)) return 0;
        GetRecord(control)->ReceiveBacklog = status.cbInQue;
        if (!ReceiveSide(control, window, status.cbInQue) || !SamePort(control, id)) return 0;

        ControlInstance* current = GetRecord(control);
        // Without the latch, an idle transmit queue would raise event 1 on every tick. It stays
        // set until RearmThresholds or a polling set-up clears it.
        if (current->SThreshold != 0 && current->SendEventFired == 0 &&
            status.cbOutQue <= static_cast<UINT>(current->SThreshold)) {
            current->SendEventFired = 1;
            if (!RaiseCommEvent(control, window, EventSend) || !SamePort(control, id)) return 0;
        }
        if (!ProcessEventWord(control, window, id)) return 0;
        return HostDefaultProc(control, window, message, wParam, lParam);
    }

    // Driver mode: a safety net for notifications that never came.
    if (NotifyPending != 0) return HostDefaultProc(control, window, message, wParam, lParam);
    if (!StatusAndErrors(control, window, id, status)) return 0;
    const ControlInstance* current = GetRecord(control);
    WORD flags = 0;
    // For AutoProcess any waiting byte counts: 3 bytes are below its threshold of 64, yet they
    // still set CN_RECEIVE. The test against 0 keeps an empty queue from passing when RThreshold
    // is 0.
    if (status.cbInQue != 0 &&
        (AutoProcessReads(current) || status.cbInQue >= static_cast<UINT>(current->RThreshold))) {
        flags |= CN_RECEIVE;
    }
    if (current->SThreshold != 0 && status.cbOutQue <= static_cast<UINT>(current->SThreshold) &&
        current->SendEventFired == 0) {
        flags |= CN_TRANSMIT;
    }
    // Posted with the port's identifier, so HandleCommNotify can drop it if the port has changed
    // by the time it arrives.
    if (flags != 0) PostMessage(window, WM_COMMNOTIFY, static_cast<WPARAM>(id), flags);
    NotifyPending = 1;
    return HostDefaultProc(control, window, message, wParam, lParam);
}

int FindEndOfFile(const BYTE* block, DWORD count) {
    constexpr BYTE END_OF_FILE = 26;
    // The first 26 decides: bytes 65, 26 give 1, while 26, 26 give 2. With a count of 0 the block
    // is not read.
    for (DWORD at = 0; at < count; ++at) {
        if (block[at] == END_OF_FILE) return at + 1 == count ? 1 : 2;
    }
    return 0;
}
