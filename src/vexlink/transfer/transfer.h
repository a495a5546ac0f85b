// File transfer: the control's side.
//
// Setting Download or Upload queues a file name and, when no transfer runs,
// starts the engine program with the control's window on its command line.
// The engine then drives everything through the registered transfer message:
// queries answer from the record, reports move XferStatus through its codes
// and raise OnComm 100 at each change, request 9 trades file names, and 5 or
// 13 ends the transfer. While it runs, the control's own port polling
// pauses (the serial handlers see TransferDirection) and Notification is
// held at Manual.
//
// Only the engine this control started can change anything: a report from
// any other sender, or after the end, answers 0. Names travel by value and
// are bounded to 128 bytes both ways; a download destination that came from
// the peer keeps only its last path component, and an empty destination
// tells the engine to skip the file.
#pragma once

#include "vexplat/types.h"

// TransferFlags bits.
constexpr WORD TRANSFER_PROGRESS_STARTED = 0x0001;
constexpr WORD TRANSFER_SAVED_NOTIFICATION = 0x0002;  // Notification was 1 at the start

constexpr std::size_t TRANSFER_NAME_MAX = 128;

enum TransferStatusCode : std::int16_t {
    StatusUnsuccessful = -1,
    StatusSuccessful = 0,
    StatusWaiting = 1,
    StatusPreparing = 2,
    StatusStarting = 3,
    StatusTransferring = 4,
    StatusFileAborted = 5,
    StatusTransferAborted = 6,
    StatusFileTransferred = 7,
    StatusCarrierLost = 8,
    StatusTimeout = 9,
};

// The registered-message branch of the control procedure.
LRESULT HandleTransferMessage(HCTL control, HWND window, WPARAM request, LPARAM value);

// Property sets: Download, Upload, XferStatus, XferDestFilename.
LRESULT SetDownload(HCTL control, HWND window, const char* name);
LRESULT SetUpload(HCTL control, HWND window, const char* name);
LRESULT SetXferStatus(HCTL control, std::int16_t value);
LRESULT SetXferDestFilename(HCTL control, const char* name);

// WM_DESTROY: the queue is freed and a running transfer abandoned; its
// engine's later calls reach no control.
void ReleaseTransfer(HCTL control);

// PortOpen set to 0: a running transfer has no line left. Its engine is asked
// to stop as by XferStatus 6, and ends the transfer (6, then -1) at its next
// poll, a quarter of a second at most.
void StopTransferOnPortClose(HCTL control);

// Queue operations on FileQueue; Append answers false when out of memory.
bool AppendQueuedName(HCTL control, const char* name);
void DropFirstQueuedName(HCTL control);
void ClearQueue(HCTL control);
// The first queued name, or null.
const char* FirstQueuedName(HCTL control);

// The last path component of a name the peer chose, or "" when it cannot be
// used: the policy of vexplat/peer_names.h, which the engine applies too.
// `out` holds TRANSFER_NAME_MAX + 1 bytes.
void PeerNameToLocal(const char* peerName, char* out);
