#include "transfer/transfer.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "control/instance.h"
#include "host/library.h"
#include "serial/events.h"
#include "serial/notification.h"
#include "serial/port.h"
#include "vexplat/engine_channel.h"
#include "vexplat/kernel.h"
#include "vexplat/peer_names.h"
#include "vexplat/user.h"

namespace {

using vexplat::engine::NameFields;

constexpr std::int16_t EventTransferStatus = 100;
constexpr WORD DIRECTION_NONE = 0;
constexpr WORD DIRECTION_UPLOAD = 1;
constexpr WORD DIRECTION_DOWNLOAD = 2;
constexpr UINT STARTED_ABOVE = 32;
constexpr std::int16_t MODULE_PATH_SIZE = 150;
constexpr std::size_t ENGINE_SUFFIX_LENGTH = 5;
constexpr std::size_t TEXT_MAX = vexplat::engine::ENGINE_TEXT_MAX;

enum TransferRequest : WPARAM {
    QueryStatusDialog = 1,
    QueryCommId = 2,
    QueryParent = 3,
    QueryProtocol = 4,
    ReportSuccess = 5,
    ReportFileSize = 6,
    ReportProgress = 7,
    ReportText = 8,
    RequestNextFile = 9,
    ReportFileDone = 10,
    QueryAbortTransfer = 11,
    QueryDirection = 12,
    ReportAborted = 13,
    ReportFileAborted = 14,
    ReportCarrierLost = 15,
    QueryOutBufferSize = 16,
    QueryCarrierAbort = 17,
    ReportTimeout = 18,
    QueryAbortFile = 19,
    ReportErrors = 20,
    // Our engine contract's addition: the CD line as CDHolding reads it (1/0),
    // so an engine told XferCarrierAbort can end a transfer when the carrier
    // drops. Only this control's running engine gets an answer; for anyone
    // else it stays an ignored code.
    QueryCarrierDetect = 21,
    // And whether an 8-bit byte can cross the line as it is: 1 when Settings
    // give a parity other than none or fewer than 8 data bits (Kermit then
    // prefixes the 8th bit). Answered to this control's running engine only.
    QuerySevenBitLine = 22,
};

struct StatusText {
    std::int16_t status;
    const char* text;
};

constexpr StatusText StatusTexts[] = {
    {StatusWaiting, "Waiting For Next File"},
    {StatusPreparing, "Preparing File"},
    {StatusStarting, "Starting Transfer"},
    {StatusTransferring, "Transferring"},
    {StatusFileAborted, "File Aborted"},
    {StatusTransferAborted, "Transfer Aborted"},
    {StatusFileTransferred, "File Transferred"},
    {StatusCarrierLost, "Carrier Lost"},
    {StatusTimeout, "Timeout"},
    {StatusSuccessful, "Transfer Successful"},
    {StatusUnsuccessful, "Transfer Unsuccessful"},
};

const char* TextOf(std::int16_t status) {
    for (const StatusText& entry : StatusTexts) {
        if (entry.status == status) return entry.text;
    }
    return "";
}

void ReplaceMessage(HCTL control, const char* text) {
    ControlInstance* record = GetRecord(control);
    if (record->XferMessage != 0) HostDestroyString(record->XferMessage);
    record->XferMessage = HostCreateString(HIWORD(control), text);
}

// A status change: its text, then OnComm 100. False when the handler
// destroyed the control.
bool ChangeStatus(HCTL control, HWND window, std::int16_t status) {
    GetRecord(control)->XferStatus = status;
    ReplaceMessage(control, TextOf(status));
    return RaiseCommEvent(control, window, EventTransferStatus);
}

void CopyName(char* field, const char* name) {
    const std::size_t length = name != nullptr ? strnlen(name, TRANSFER_NAME_MAX) : 0;
    if (length > 0) std::memcpy(field, name, length);
    field[length] = '\0';
}

// A field that held no bounded name gives "".
void CopyField(char* out, std::string_view name) {
    const std::size_t length = name.size() <= TRANSFER_NAME_MAX ? name.size() : 0;
    if (length > 0) std::memcpy(out, name.data(), length);
    out[length] = '\0';
}

void ClearNames(ControlInstance* record) {
    record->XferSourceName[0] = '\0';
    record->XferDestName[0] = '\0';
}

bool NameTooLong(const char* name) {
    return strnlen(name, TRANSFER_NAME_MAX + 1) > TRANSFER_NAME_MAX;
}

void SetProgressStarted(ControlInstance* record, bool started) {
    record->TransferFlags =
        static_cast<WORD>(started ? record->TransferFlags | TRANSFER_PROGRESS_STARTED
                                  : record->TransferFlags & ~TRANSFER_PROGRESS_STARTED);
}

void RestoreNotification(HCTL control) {
    ControlInstance* record = GetRecord(control);
    record->Notification = (record->TransferFlags & TRANSFER_SAVED_NOTIFICATION) != 0 ? 1 : 0;
    record->TransferFlags = static_cast<WORD>(record->TransferFlags & ~TRANSFER_SAVED_NOTIFICATION);
    SetUpNotification(control);
}

// "<module path less five>X.DLL  NNNN"
void BuildCommandLine(HWND window, char* commandLine, std::size_t size) {
    char path[MODULE_PATH_SIZE] = {};
    const std::int16_t length = GetModuleFileName(ModuleHandle, path, MODULE_PATH_SIZE);
    const std::size_t stem = length > static_cast<std::int16_t>(ENGINE_SUFFIX_LENGTH)
                                 ? length - ENGINE_SUFFIX_LENGTH
                                 : 0;
    path[stem] = '\0';
    std::snprintf(commandLine, size, "%sX.DLL  %04u", path, static_cast<unsigned>(window));
}

enum class Start { Started, Failed, Gone };

Start StartTransfer(HCTL control, HWND window) {
    if (TransferMessageId == 0) TransferMessageId = RegisterWindowMessage("TarnwellTransfer");
    char commandLine[MODULE_PATH_SIZE + 16];
    BuildCommandLine(window, commandLine, sizeof commandLine);

    ControlInstance* record = GetRecord(control);
    record->AbortTransferRequest = 0;
    record->AbortFileRequest = 0;
    ReplaceMessage(control, TextOf(StatusWaiting));
    record->XferFileSize = 0;
    record->XferTransferred = 0;

    record->TransferFlags = static_cast<WORD>(record->TransferFlags & ~TRANSFER_SAVED_NOTIFICATION);
    if (record->Notification != 0) record->TransferFlags |= TRANSFER_SAVED_NOTIFICATION;
    record->Notification = 0;
    SetUpNotification(control);

    LastStartResult = WinExec(commandLine, SW_SHOWNA);
    record = GetRecord(control);
    if (LastStartResult > STARTED_ABOVE) {
        record->EngineInstance = static_cast<WORD>(LastStartResult);
        record->XferStatus = StatusWaiting;
        SetProgressStarted(record, false);
        return RaiseCommEvent(control, window, EventTransferStatus) ? Start::Started : Start::Gone;
    }
    record->EngineInstance = 0;
    RestoreNotification(control);
    GetRecord(control)->XferStatus = StatusUnsuccessful;
    return RaiseCommEvent(control, window, EventTransferStatus) ? Start::Failed : Start::Gone;
}

enum class Begun { Started, Queued, Failed, Gone, NoMemory, Refused };

Begun BeginTransfer(HCTL control, HWND window, WORD direction, const char* name) {
    ControlInstance* record = GetRecord(control);
    if (record->TransferDirection != DIRECTION_NONE && record->TransferDirection != direction) {
        return Begun::Refused;
    }
    if (!AppendQueuedName(control, name)) return Begun::NoMemory;
    if (record->TransferDirection == direction) return Begun::Queued;
    record->TransferDirection = direction;
    switch (StartTransfer(control, window)) {
        case Start::Started:
            return Begun::Started;
        case Start::Gone:
            return Begun::Gone;
        case Start::Failed:
            break;
    }
    GetRecord(control)->TransferDirection = DIRECTION_NONE;
    DropFirstQueuedName(control);
    return Begun::Failed;
}

// The end of a transfer. During its OnComm 100 the transfer still counts as
// running, so a Download set there only queues; what follows the event is
// written only while the control still exists.
void EndTransfer(HCTL control, HWND window, std::int16_t status) {
    ControlInstance* record = GetRecord(control);
    ClearNames(record);
    SetProgressStarted(record, false);
    ReplaceMessage(control, TextOf(status));
    ClearQueue(control);
    record->XferStatus = status;
    if (!RaiseCommEvent(control, window, EventTransferStatus)) return;
    record = GetRecord(control);
    record->TransferDirection = DIRECTION_NONE;
    EngineRelease(record->EngineInstance);
    record->EngineInstance = 0;
    RestoreNotification(control);
}

// Request 9. The record arrives by value, already bounded by the channel;
// each field is read again with its bound all the same.
void ExchangeNames(HCTL control, HWND window, NameFields* names) {
    char engineSource[TRANSFER_NAME_MAX + 1];
    char engineDest[TRANSFER_NAME_MAX + 1];
    CopyField(engineSource, vexplat::engine::FieldName(names->source));
    CopyField(engineDest, vexplat::engine::FieldName(names->dest));
    // Until the names are settled the engine holds none: if the handler
    // destroys the control, a download skips the file and an upload ends.
    vexplat::engine::PutFieldName(names->source, "");
    vexplat::engine::PutFieldName(names->dest, "");

    ControlInstance* record = GetRecord(control);
    const char* queued = FirstQueuedName(control);
    const bool download = record->TransferDirection == DIRECTION_DOWNLOAD;
    if (download) {
        if (queued != nullptr) {
            CopyName(record->XferDestName, queued);
        } else {
            PeerNameToLocal(engineDest, record->XferDestName);
        }
        CopyName(record->XferSourceName, engineSource);
    } else {
        CopyName(record->XferSourceName, queued != nullptr ? queued : engineSource);
        CopyName(record->XferDestName, engineDest[0] != '\0' ? engineDest : record->XferSourceName);
    }
    DropFirstQueuedName(control);
    record = GetRecord(control);
    record->AbortFileRequest = 0;
    record->XferFileSize = 0;
    record->XferTransferred = 0;
    if (!ChangeStatus(control, window, StatusPreparing)) return;

    // The handler may have named the destination through XferDestFilename.
    record = GetRecord(control);
    if (record->XferSourceName[0] != '\0') {
        vexplat::engine::PutFieldName(names->source, record->XferSourceName);
    }
    if (download || record->XferDestName[0] != '\0') {
        vexplat::engine::PutFieldName(names->dest, record->XferDestName);
    }
}

// Codes that change state count only from this control's own engine while
// its transfer runs.
bool FromOwnEngine(HCTL control, HWND window) {
    const ControlInstance* record = GetRecord(control);
    return record->TransferDirection != DIRECTION_NONE && record->EngineInstance != 0 &&
           EngineRequestSender(window) == record->EngineInstance;
}

LRESULT Answer(std::int16_t value) { return value; }

}  // namespace

LRESULT HandleTransferMessage(HCTL control, HWND window, WPARAM request, LPARAM value) {
    ControlInstance* record = GetRecord(control);
    switch (request) {
        case QueryStatusDialog:
            return Answer(record->XferStatusDialog);
        case QueryCommId:
            return Answer(record->CommID);
        case QueryParent:
            return Answer(static_cast<std::int16_t>(GetParent(window)));
        case QueryProtocol:
            return Answer(record->XferProtocol);
        case QueryAbortTransfer:
            return Answer(static_cast<std::int16_t>(record->AbortTransferRequest));
        case QueryDirection:
            return Answer(static_cast<std::int16_t>(record->TransferDirection));
        case QueryOutBufferSize:
            return Answer(record->OutBufferSize);
        case QueryCarrierAbort:
            return Answer(record->XferCarrierAbort);
        case QueryAbortFile:
            return Answer(static_cast<std::int16_t>(record->AbortFileRequest));
        case QueryCarrierDetect:
            return FromOwnEngine(control, window) && InputLineOn(control, InputLine::CD) ? 1 : 0;
        case QuerySevenBitLine:
            return FromOwnEngine(control, window) && (record->Parity != 0 || record->DataBits < 8)
                       ? 1
                       : 0;
        default:
            break;
    }
    if (request < ReportSuccess || request > ReportErrors || !FromOwnEngine(control, window))
        return 0;

    switch (request) {
        case ReportFileSize:
            record->XferFileSize = static_cast<LONG>(value);
            ChangeStatus(control, window, StatusPreparing);
            break;
        case ReportProgress: {
            record->XferTransferred = static_cast<LONG>(value);
            const bool started = (record->TransferFlags & TRANSFER_PROGRESS_STARTED) != 0;
            SetProgressStarted(record, true);
            ChangeStatus(control, window, started ? StatusTransferring : StatusStarting);
            break;
        }
        case ReportText: {
            if (!RaiseCommEvent(control, window, EventTransferStatus)) break;
            char text[TEXT_MAX + 1];
            const char* sent = reinterpret_cast<const char*>(value);
            const std::size_t length = sent != nullptr ? strnlen(sent, TEXT_MAX) : 0;
            if (length > 0) std::memcpy(text, sent, length);
            text[length] = '\0';
            ReplaceMessage(control, text);
            break;
        }
        case RequestNextFile:
            if (value != 0) ExchangeNames(control, window, reinterpret_cast<NameFields*>(value));
            break;
        case ReportFileDone:
            SetProgressStarted(record, false);
            if (!ChangeStatus(control, window, StatusFileTransferred)) break;
            ClearNames(GetRecord(control));
            ChangeStatus(control, window, StatusWaiting);
            break;
        case ReportFileAborted:
            SetProgressStarted(record, false);
            if (!ChangeStatus(control, window, StatusFileAborted)) break;
            ClearNames(GetRecord(control));
            break;
        case ReportCarrierLost:
            ChangeStatus(control, window, StatusCarrierLost);
            break;
        case ReportTimeout:
            ChangeStatus(control, window, StatusTimeout);
            break;
        case ReportAborted:
            if (!ChangeStatus(control, window, StatusTransferAborted)) break;
            EndTransfer(control, window, StatusUnsuccessful);
            break;
        case ReportSuccess:
            EndTransfer(control, window, StatusSuccessful);
            break;
        case ReportErrors:
            RaiseErrorEvents(control, LOWORD(static_cast<std::uint32_t>(value)));
            break;
        default:
            break;
    }
    return 0;
}

LRESULT SetDownload(HCTL control, HWND window, const char* name) {
    if (GetRecord(control)->TransferDirection == DIRECTION_UPLOAD) return ERR_PERMISSION_DENIED;
    if (NameTooLong(name)) return ERR_INVALID_VALUE;
    switch (BeginTransfer(control, window, DIRECTION_DOWNLOAD, name)) {
        case Begun::NoMemory:
            return ERR_OUT_OF_MEMORY;
        case Begun::Refused:
            return ERR_PERMISSION_DENIED;
        case Begun::Failed: {
            char text[64];
            std::snprintf(text, sizeof text, "Error starting file transfer\nError Code %d",
                          static_cast<int>(LastStartResult));
            MessageBox(GetParent(window), text, "Vexlink", MB_ICONSTOP | MB_OK);
            return ERR_NONE;
        }
        default:
            return ERR_NONE;
    }
}

LRESULT SetUpload(HCTL control, HWND window, const char* name) {
    if (GetRecord(control)->TransferDirection == DIRECTION_DOWNLOAD) return ERR_PERMISSION_DENIED;
    if (NameTooLong(name)) return ERR_INVALID_VALUE;
    switch (BeginTransfer(control, window, DIRECTION_UPLOAD, name)) {
        case Begun::NoMemory:
            return ERR_OUT_OF_MEMORY;
        case Begun::Refused:
            return ERR_PERMISSION_DENIED;
        case Begun::Failed:
            return ERR_ENGINE_NOT_STARTED;
        default:
            return ERR_NONE;
    }
}

LRESULT SetXferStatus(HCTL control, std::int16_t value) {
    ControlInstance* record = GetRecord(control);
    if (value == StatusTransferAborted) {
        record->AbortTransferRequest = 1;
    } else if (value == StatusFileAborted) {
        record->AbortFileRequest = 1;
    } else {
        return ERR_PERMISSION_DENIED;
    }
    return ERR_NONE;
}

LRESULT SetXferDestFilename(HCTL control, const char* name) {
    ControlInstance* record = GetRecord(control);
    if (record->XferStatus != StatusPreparing) return ERR_PERMISSION_DENIED;
    if (NameTooLong(name)) return ERR_INVALID_VALUE;
    CopyName(record->XferDestName, name);
    return ERR_NONE;
}

void ReleaseTransfer(HCTL control) {
    ClearQueue(control);
    ControlInstance* record = GetRecord(control);
    if (record->EngineInstance != 0) EngineRelease(record->EngineInstance);
    record->EngineInstance = 0;
}

void StopTransferOnPortClose(HCTL control) {
    ControlInstance* record = GetRecord(control);
    if (record->TransferDirection != DIRECTION_NONE) record->AbortTransferRequest = 1;
}

void PeerNameToLocal(const char* peerName, char* out) {
    out[0] = '\0';
    char name[TRANSFER_NAME_MAX + 1];
    CopyName(name, peerName);
    const std::optional<std::string_view> usable = vexplat::peer_names::UsablePeerName(name);
    if (usable) CopyField(out, *usable);
}
