#include <cstring>
#include <iterator>

#include "control/instance.h"
#include "control/properties.h"
#include "host/library.h"
#include "host/model.h"
#include "screen/mouse_selection.h"
#include "screen/screen_buffer.h"
#include "screen/scrolling.h"
#include "screen/sizing.h"
#include "screen/text_properties.h"
#include "serial/notification.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/settings.h"
#include "serial/transmit.h"
#include "terminal/capture.h"
#include "transfer/transfer.h"
#include "vexplat/user.h"

namespace {

using SetRule = LRESULT (*)(HCTL control, HWND window, ControlInstance* record, WORD index,
                            LPARAM value);

std::int16_t BooleanValue(LPARAM value) { return WordValue(value) != 0 ? TRUE_VALUE : 0; }
bool PortIsOpen(const ControlInstance* record) { return record->PortOpen != 0; }
bool TransferRunning(const ControlInstance* record) { return record->TransferDirection != 0; }

// Host standard properties and the fields the host keeps itself.
LRESULT PassOn(HCTL control, HWND window, ControlInstance*, WORD index, LPARAM value) {
    return HostDefaultProc(control, window, HM_SETPROPERTY, index, value);
}
LRESULT Ignore(HCTL, HWND, ControlInstance*, WORD, LPARAM) { return ERR_NONE; }
LRESULT Refuse(HCTL, HWND, ControlInstance*, WORD, LPARAM) { return ERR_PERMISSION_DENIED; }

// Break is never stored; only an open port has a line to break.
LRESULT SetBreak(HCTL control, HWND, ControlInstance*, WORD, LPARAM value) {
    return SetBreakState(control, WordValue(value) != 0);
}

LRESULT SetTimeout(HCTL control, HWND, ControlInstance* record, WORD index, LPARAM value) {
    const LONG timeout = LongValue(value);
    if (timeout < 0) return ERR_INVALID_VALUE;
    switch (index) {
        case IndexCDTimeout:
            record->CDTimeout = timeout;
            break;
        case IndexCTSTimeout:
            record->CTSTimeout = timeout;
            break;
        case IndexDSRTimeout:
            record->DSRTimeout = timeout;
            break;
        default:
            record->InTimeOut = timeout;
            break;
    }
    return ApplyPortConfiguration(control);
}

LRESULT SetCommPort(HCTL, HWND, ControlInstance* record, WORD, LPARAM value) {
    const std::int16_t port = WordValue(value);
    if (port < 1 || port > MaxCommPort) return ERR_INVALID_VALUE;
    if (PortIsOpen(record)) return ERR_PERMISSION_DENIED;
    record->CommPort = port;
    return ERR_NONE;
}

LRESULT SetBufferSize(HCTL, HWND, ControlInstance* record, WORD index, LPARAM value) {
    const std::int16_t size = WordValue(value);
    if (size < 0) return ERR_INVALID_VALUE;
    if (PortIsOpen(record)) return ERR_PERMISSION_DENIED;
    if (index == IndexInBufferSize) {
        record->InBufferSize = size;
    } else {
        record->OutBufferSize = size;
    }
    return ERR_NONE;
}

// Only 0 empties a queue, and only an open port has one.
LRESULT SetBufferCount(HCTL control, HWND, ControlInstance*, WORD index, LPARAM value) {
    if (index == IndexInBufferCount) return SetInBufferCount(control, WordValue(value));
    return SetOutBufferCount(control, WordValue(value));
}

LRESULT SetDTREnable(HCTL control, HWND, ControlInstance*, WORD, LPARAM value) {
    return SetDataTerminalReady(control, BooleanValue(value));
}

LRESULT SetRTSEnable(HCTL control, HWND, ControlInstance*, WORD, LPARAM value) {
    return SetRequestToSend(control, BooleanValue(value));
}

LRESULT SetHandshaking(HCTL control, HWND, ControlInstance* record, WORD, LPARAM value) {
    const std::int16_t mode = WordValue(value);
    if (static_cast<WORD>(mode) > 3) return ERR_INVALID_VALUE;
    record->Handshaking = mode;
    return ApplyPortConfiguration(control);
}

LRESULT SetInputLen(HCTL, HWND, ControlInstance* record, WORD, LPARAM value) {
    const std::int16_t length = WordValue(value);
    if (length < 0) return ERR_INVALID_VALUE;
    record->InputLen = length;
    return ERR_NONE;
}

LRESULT SetInterval(HCTL control, HWND, ControlInstance* record, WORD, LPARAM value) {
    const LONG interval = LongValue(value);
    if (interval < 0) return ERR_INVALID_VALUE;
    record->Interval = interval;
    return SetUpNotification(control);
}

LRESULT SetRThreshold(HCTL control, HWND, ControlInstance*, WORD, LPARAM value) {
    const std::int16_t threshold = WordValue(value);
    if (threshold < 0) return ERR_INVALID_VALUE;
    StoreRThreshold(control, threshold);
    SetUpNotification(control);
    return ERR_NONE;
}

LRESULT SetSThreshold(HCTL control, HWND, ControlInstance* record, WORD, LPARAM value) {
    const std::int16_t threshold = WordValue(value);
    if (threshold < 0) return ERR_INVALID_VALUE;
    record->SThreshold = threshold;
    return SetUpNotification(control);
}

LRESULT SetAutoProcess(HCTL control, HWND, ControlInstance* record, WORD, LPARAM value) {
    record->AutoProcess = WordValue(value);
    SetUpNotification(control);
    return ERR_NONE;
}

LRESULT SetNullDiscard(HCTL control, HWND, ControlInstance* record, WORD, LPARAM value) {
    record->NullDiscard = BooleanValue(value);
    return ApplyPortConfiguration(control);
}

LRESULT SetOutput(HCTL control, HWND window, ControlInstance*, WORD, LPARAM value) {
    return SendOutput(control, window, value);
}

LRESULT SetParityReplace(HCTL control, HWND, ControlInstance* record, WORD, LPARAM value) {
    const char* text = TextValue(value);
    record->ParityReplaceChar =
        text[0] == '\0' ? std::int16_t{-1} : static_cast<std::int16_t>(static_cast<BYTE>(text[0]));
    return ApplyPortConfiguration(control);
}

LRESULT SetPortOpen(HCTL control, HWND, ControlInstance* record, WORD, LPARAM value) {
    const bool open = WordValue(value) != 0;
    if (open == PortIsOpen(record)) return ERR_DEVICE_UNAVAILABLE;
    return open ? OpenPort(control) : ClosePort(control);
}

LRESULT SetSettings(HCTL control, HWND, ControlInstance*, WORD, LPARAM value) {
    return ParseSettings(control, TextValue(value));
}

LRESULT SetColumns(HCTL control, HWND window, ControlInstance* record, WORD, LPARAM value) {
    return ResizeScreen(control, window, WordValue(value), record->Rows);
}

LRESULT SetRows(HCTL control, HWND window, ControlInstance* record, WORD, LPARAM value) {
    return ResizeScreen(control, window, record->Columns, WordValue(value));
}

// Later output and erases use the new colours; cells on the screen keep theirs.
void DeriveAttributes(ControlInstance* record, WORD attribute) {
    record->CurrentAttribute = attribute;
    record->NormalAttribute = attribute;
    record->ReverseAttribute = static_cast<WORD>(((attribute & 0x0F) << 4) | (attribute >> 4));
}

LRESULT SetForeColor(HCTL, HWND, ControlInstance* record, WORD, LPARAM value) {
    const WORD color = static_cast<WORD>(WordValue(value));
    if (color > 15) return ERR_INVALID_VALUE;
    DeriveAttributes(record, static_cast<WORD>((record->CurrentAttribute & 0xF0) + color));
    return ERR_NONE;
}

LRESULT SetBackColor(HCTL, HWND, ControlInstance* record, WORD, LPARAM value) {
    const WORD color = static_cast<WORD>(WordValue(value));
    if (color > 15) return ERR_INVALID_VALUE;
    DeriveAttributes(record, static_cast<WORD>(color * 16 + (record->CurrentAttribute & 0x0F)));
    return ERR_NONE;
}

// 0 keeps the stored size; either way the window takes it again.
LRESULT SetWidthHeight(HCTL control, HWND window, ControlInstance* record, WORD index,
                       LPARAM value) {
    const LONG twips = LongValue(value);
    if (twips != 0) {
        if (index == IndexWidth) {
            record->Width = twips;
        } else {
            record->Height = twips;
        }
    }
    ApplyWidthHeight(control, window);
    return ERR_NONE;
}

LRESULT SetAutoSize(HCTL control, HWND window, ControlInstance* record, WORD, LPARAM value) {
    record->AutoSize = WordValue(value);
    if (record->AutoSize != 0) AutoSizeWindow(control, window);
    return ERR_NONE;
}

LRESULT SetAutoScroll(HCTL control, HWND window, ControlInstance* record, WORD, LPARAM value) {
    record->AutoScroll = WordValue(value);
    EnsureCursorVisible(control, window, AFTER_OUTPUT);
    return ERR_NONE;
}

LRESULT SetCursorRowColumn(HCTL control, HWND window, ControlInstance*, WORD index, LPARAM value) {
    return SetCursorPosition(control, window, index, value);
}

LRESULT SetDispText(HCTL control, HWND window, ControlInstance*, WORD index, LPARAM value) {
    if (index == IndexDisp) return SetDisp(control, window, index, value);
    return SetText(control, window, index, value);
}

LRESULT SetScrollRows(HCTL control, HWND window, ControlInstance* record, WORD, LPARAM value) {
    constexpr long MAX_SCROLL_BACK_CELLS = 32767;
    const std::int16_t rows = WordValue(value);
    if (rows < 0 || long{rows} * record->Columns > MAX_SCROLL_BACK_CELLS) return ERR_INVALID_VALUE;
    return ResizeScrollBack(control, window, rows);
}

LRESULT SetColorFilter(HCTL, HWND window, ControlInstance* record, WORD, LPARAM value) {
    const std::int16_t filter = WordValue(value);
    if (filter == record->ColorFilter) return ERR_NONE;
    record->ColorFilter = filter;
    InvalidateRect(window, nullptr, FALSE16);
    UpdateWindow(window);
    return ERR_NONE;
}

LRESULT SetEmulation(HCTL control, HWND window, ControlInstance*, WORD, LPARAM value) {
    return ChangeEmulation(control, window, WordValue(value));
}

LRESULT SetTransferOption(HCTL, HWND, ControlInstance* record, WORD index, LPARAM value) {
    if (TransferRunning(record)) return ERR_PERMISSION_DENIED;
    if (index == IndexXferProtocol) {
        record->XferProtocol = WordValue(value);
    } else {
        record->XferStatusDialog = WordValue(value);
    }
    return ERR_NONE;
}

LRESULT SetDownloadRow(HCTL control, HWND window, ControlInstance*, WORD, LPARAM value) {
    return SetDownload(control, window, TextValue(value));
}

LRESULT SetUploadRow(HCTL control, HWND window, ControlInstance*, WORD, LPARAM value) {
    return SetUpload(control, window, TextValue(value));
}

LRESULT SetXferStatusRow(HCTL control, HWND, ControlInstance*, WORD, LPARAM value) {
    return SetXferStatus(control, WordValue(value));
}

LRESULT SetXferDestRow(HCTL control, HWND, ControlInstance*, WORD, LPARAM value) {
    return SetXferDestFilename(control, TextValue(value));
}

LRESULT SetNotification(HCTL, HWND, ControlInstance* record, WORD, LPARAM value) {
    // The host has written the field; an open port keeps its set-up as it is.
    if (!PortIsOpen(record)) record->Notification = WordValue(value) != 0 ? 1 : 0;
    return ERR_NONE;
}

LRESULT SetScrollOption(HCTL, HWND, ControlInstance* record, WORD index, LPARAM value) {
    if (index == IndexFastScroll) {
        record->FastScroll = WordValue(value);
    } else {
        record->SmoothScroll = WordValue(value);
    }
    return ERR_NONE;
}

LRESULT SetCursorType(HCTL, HWND, ControlInstance* record, WORD, LPARAM value) {
    record->CursorType = WordValue(value);
    return ERR_NONE;
}

// The host has stored the new name in the record already.
LRESULT SetCaptureFile(HCTL control, HWND, ControlInstance*, WORD, LPARAM) {
    return SetCaptureFilename(control);
}

LRESULT SetSelLength(HCTL control, HWND window, ControlInstance*, WORD, LPARAM value) {
    return SetSelectionLength(control, window, LongValue(value));
}

LRESULT SetSelStart(HCTL control, HWND window, ControlInstance*, WORD, LPARAM value) {
    return SetSelectionStart(control, window, LongValue(value));
}

// Indices 1..81, at index - 1.
constexpr SetRule SetRules[81] = {
    SetBreak,            // 1 Break
    Ignore,              // 2 CDHolding
    SetTimeout,          // 3 CDTimeout
    PassOn,              // 4 CommID
    PassOn,              // 5 CommEvent
    SetCommPort,         // 6 CommPort
    Ignore,              // 7 CTSHolding
    SetTimeout,          // 8 CTSTimeout
    Ignore,              // 9 DSRHolding
    SetTimeout,          // 10 DSRTimeout
    SetDTREnable,        // 11 DTREnable
    PassOn,              // 12 CommEvent
    SetHandshaking,      // 13 Handshaking
    SetBufferSize,       // 14 InBufferSize
    SetBufferCount,      // 15 InBufferCount
    PassOn,              // 16 host: index
    PassOn,              // 17 Input
    SetInputLen,         // 18 InputLen
    SetInterval,         // 19 Interval
    SetTimeout,          // 20 InTimeOut
    PassOn,              // 21 LineInput
    PassOn,              // 22 host: window handle
    SetNullDiscard,      // 23 NullDiscard
    SetBufferSize,       // 24 OutBufferSize
    SetBufferCount,      // 25 OutBufferCount
    SetOutput,           // 26 Output
    SetParityReplace,    // 27 ParityReplace
    SetPortOpen,         // 28 PortOpen
    SetRThreshold,       // 29 RThreshold
    SetRTSEnable,        // 30 RTSEnable
    SetSettings,         // 31 Settings
    SetSThreshold,       // 32 SThreshold
    PassOn,              // 33 host: tag
    PassOn,              // 34 host: left
    PassOn,              // 35 host: top
    Ignore,              // 36 (About)
    SetColumns,          // 37 Columns
    SetRows,             // 38 Rows
    PassOn,              // 39 host: font name
    PassOn,              // 40 host: font size
    SetCursorRowColumn,  // 41 CursorRow
    SetCursorRowColumn,  // 42 CursorColumn
    SetForeColor,        // 43 ForeColor
    SetBackColor,        // 44 BackColor
    SetDispText,         // 45 Disp
    SetDispText,         // 46 Text
    SetWidthHeight,      // 47 Width
    SetWidthHeight,      // 48 Height
    SetEmulation,        // 49 Emulation
    SetAutoProcess,      // 50 AutoProcess
    PassOn,              // 51 Echo
    SetAutoSize,         // 52 AutoSize
    SetAutoScroll,       // 53 AutoScroll
    PassOn,              // 54 host: bold
    PassOn,              // 55 host: underline
    SetCaptureFile,      // 56 CaptureFilename
    PassOn,              // 57 CaptureMode
    SetScrollRows,       // 58 ScrollRows
    PassOn,              // 59 ScrollText
    PassOn,              // 60 host: italic
    SetColorFilter,      // 61 ColorFilter
    SetDownloadRow,      // 62 Download
    SetUploadRow,        // 63 Upload
    SetXferStatusRow,    // 64 XferStatus
    Refuse,              // 65 XferSourceFilename
    Ignore,              // 66 XferTransferred
    Ignore,              // 67 XferFileSize
    SetTransferOption,   // 68 XferProtocol
    SetTransferOption,   // 69 XferStatusDialog
    SetSelLength,        // 70 SelLength
    SetSelStart,         // 71 SelStart
    Refuse,              // 72 SelText
    PassOn,              // 73 XferMessage
    PassOn,              // 74 Backspace
    SetXferDestRow,      // 75 XferDestFilename
    SetNotification,     // 76 Notification
    PassOn,              // 77 XferCarrierAbort
    PassOn,              // 78 host: tab stop
    SetScrollOption,     // 79 FastScroll
    SetScrollOption,     // 80 SmoothScroll
    SetCursorType,       // 81 CursorType
};
static_assert(std::size(SetRules) == IndexCursorType);

}  // namespace

LRESULT SetProperty(HCTL control, HWND window, WPARAM index, LPARAM value) {
    ControlInstance* record = GetRecord(control);
    if (index == IndexName || index >= IndexKeyTranslation) {
        return HostDefaultProc(control, window, HM_SETPROPERTY, index, value);
    }
    return SetRules[index - 1](control, window, record, index, value);
}

CountedBytes CountedValue(WORD index, LPARAM value) {
    if (HostGetVersion() == HOST_VERSION_100) {
        const char* text =
            index == IndexOutput ? TextValue(value) : HostDerefString(static_cast<HSZ>(value));
        return {text, static_cast<DWORD>(std::strlen(text))};
    }
    const auto string = static_cast<HLSTR>(value);
    return {HostDerefCountedString(string), HostGetCountedStringLength(string)};
}
