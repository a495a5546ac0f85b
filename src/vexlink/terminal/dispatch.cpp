#include "terminal/dispatch.h"

#include <algorithm>

#include "control/instance.h"
#include "screen/font.h"
#include "serial/events.h"
#include "terminal/collectors.h"
#include "terminal/tty.h"
#include "vexplat/comm.h"
#include "vexplat/kernel.h"

namespace {

constexpr DWORD LARGEST_WRITE = 0x7FFF;  // the driver takes 16-bit signed counts

using Collector = void (*)(HCTL, HWND, const BYTE*, DWORD);

// Emulation 0 is written as VT100: a grid left from an earlier emulation
// keeps receiving although the window is hidden.
Collector CollectorOf(std::int16_t emulation) {
    switch (emulation) {
        case EMULATION_TTY:
            return TtyWrite;
        case EMULATION_ANSI:
            return AnsiWrite;
        case EMULATION_VT52:
            return Vt52Write;
        default:
            return Vt100Write;
    }
}

}  // namespace

void CaptureBytes(HFILE file, const BYTE* bytes, DWORD count) {
    constexpr DWORD LARGEST_FILE_WRITE = 0xFFFE;
    for (DWORD done = 0; done < count;) {
        const DWORD part = std::min(count - done, LARGEST_FILE_WRITE);
        _lwrite(file, bytes + done, static_cast<UINT>(part));
        done += part;
    }
}

void TerminalWrite(HCTL control, HWND window, const BYTE* bytes, DWORD count) {
    if (count == 0) return;
    const ControlInstance* record = GetRecord(control);
    if (record->CaptureMode == CAPTURE_BINARY && record->CaptureHandle != HFILE_ERROR) {
        CaptureBytes(record->CaptureHandle, bytes, count);
    }
    CollectorOf(record->Emulation)(control, window, bytes, count);
    if (HostGetControlFromWindow(window) != control) return;
    PlaceCaret(control, window);
}

void SendToLine(HCTL control, HWND, const BYTE* bytes, DWORD count) {
    const ControlInstance* record = GetRecord(control);
    if (count == 0 || record->PortOpen == 0) return;
    const std::int16_t commId = record->CommID;
    bool failed = false;
    for (DWORD done = 0; done < count && !failed;) {
        const DWORD part = std::min(count - done, LARGEST_WRITE);
        failed = WriteComm(commId, bytes + done, static_cast<std::int16_t>(part)) < 0;
        done += part;
    }
    // The caller is not told; errors reach the program as OnComm codes.
    if (failed) {
        CheckCommErrors(control);
    } else {
        RearmThresholds(control);
    }
}

void SendAndEcho(HCTL control, HWND window, const BYTE* bytes, DWORD count) {
    SendToLine(control, window, bytes, count);
    if (HostGetControlFromWindow(window) != control) return;
    if (GetRecord(control)->Echo != 0) TerminalWrite(control, window, bytes, count);
}
