#include "control/procedure.h"

#include "about/about.h"
#include "control/instance.h"
#include "control/lifecycle.h"
#include "control/properties.h"
#include "host/library.h"
#include "screen/font.h"
#include "screen/mouse_selection.h"
#include "screen/painting.h"
#include "screen/scrolling.h"
#include "screen/sizing.h"
#include "serial/events.h"
#include "serial/transmit.h"
#include "terminal/keyboard.h"
#include "transfer/transfer.h"
#include "vexplat/user.h"

namespace {

LRESULT HandleSize(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const ControlInstance* record = GetRecord(control);
    if (record->Emulation == EMULATION_NONE) {
        const auto size = static_cast<std::uint32_t>(lParam);
        if (LOWORD(size) != static_cast<WORD>(IconWidth) ||
            HIWORD(size) != static_cast<WORD>(IconHeight)) {
            // An invisible control is always the size of its icon.
            SetWindowPos(window, 0, 0, 0, IconWidth, IconHeight,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        return HostDefaultProc(control, window, message, wParam, lParam);
    }
    return TerminalSized(control, window, message, wParam, lParam);
}

LRESULT HandleLoaded(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (GetRecord(control)->Emulation == EMULATION_NONE) {
        ShowWindow(window, HostGetMode() == HOST_MODE_DESIGN ? SW_SHOW : SW_HIDE);
    }
    return HostDefaultProc(control, window, message, wParam, lParam);
}

}  // namespace

VEXLINK_EXPORT LRESULT COMMCONTROLPROC(HCTL control, HWND window, UINT message, WPARAM wParam,
                                       LPARAM lParam) {
    if (TransferMessageId != 0 && message == TransferMessageId) {
        return HandleTransferMessage(control, window, wParam, lParam);
    }
    switch (message) {
        case WM_CREATE:
            return CreateControl(control, window, message, wParam, lParam);
        case WM_DESTROY:
            return DestroyControl(control, window, message, wParam, lParam);
        case WM_SIZE:
            return HandleSize(control, window, message, wParam, lParam);
        case WM_SETFOCUS:
            return GainFocus(control, window, message, wParam, lParam);
        case WM_KILLFOCUS:
            return LoseFocus(control, window, message, wParam, lParam);
        case WM_PAINT:
            return PaintControl(control, window, message, wParam, lParam);
        case WM_ERASEBKGND:
            return 1;
        case WM_SETFONT:
            return ChangeFont(control, window, message, wParam, lParam);
        case WM_GETFONT:
            return GetRecord(control)->FontHandle;
        case WM_HSCROLL:
        case WM_VSCROLL:
            return HandleScrollMessage(control, window, message, wParam, lParam);
        case WM_COMMNOTIFY:
            return HandleCommNotify(control, window, wParam, lParam);
        case WM_GETDLGCODE:
            return DLGC_WANTALLKEYS;
        case WM_KEYDOWN:
            return HandleKeyDown(control, window, message, wParam, lParam);
        case WM_CHAR:
            return HandleChar(control, window, message, wParam, lParam);
        case WM_MOUSEMOVE:
            return HandleMouseMove(control, window, message, wParam, lParam);
        case WM_LBUTTONDOWN:
            return HandleButtonDown(control, window, message, wParam, lParam);
        case WM_LBUTTONUP:
            return HandleButtonUp(control, window, message, wParam, lParam);
        case WM_TIMER:
            return HandleTimer(control, window, message, wParam, lParam);
        case PRIVATE_READ_REQUEST:
            return HandlePrivateRead(control, wParam, lParam);
        case PRIVATE_WRITE_REQUEST:
            return HandlePrivateWrite(control, window, wParam, lParam);
        case HM_LOADED:
            return HandleLoaded(control, window, message, wParam, lParam);
        case HM_GETPROPERTY:
            return GetProperty(control, window, wParam, lParam);
        case HM_SETPROPERTY:
            return SetProperty(control, window, wParam, lParam);
        case HM_PROPERTYPOPUP:
            return AboutPopup(control, window, message, wParam, lParam);
        case HM_CONTEXTHELP:
            return ContextHelp(control, window, message, wParam, lParam);
        case HM_1011:
            if (wParam == 3 || wParam == 4 || wParam == 5) return ERR_NOT_APPLICABLE;
            break;
        default:
            break;
    }
    return HostDefaultProc(control, window, message, wParam, lParam);
}
