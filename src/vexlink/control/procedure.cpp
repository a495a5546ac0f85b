#include "control/procedure.h"

#include "control/instance.h"
#include "control/lifecycle.h"
#include "control/properties.h"
#include "host/library.h"
#include "vexplat/user.h"

namespace {

LRESULT HandleSize(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const ControlInstance* record = GetRecord(control);
    if (record->Emulation == 0) {
        const auto size = static_cast<std::uint32_t>(lParam);
        if (LOWORD(size) != static_cast<WORD>(IconWidth) ||
            HIWORD(size) != static_cast<WORD>(IconHeight)) {
            // An invisible control is always the size of its icon.
            SetWindowPos(window, 0, 0, 0, IconWidth, IconHeight,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
    }
    // Sizing a terminal window comes with the terminal screen.
    return HostDefaultProc(control, window, message, wParam, lParam);
}

LRESULT HandleLoaded(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (GetRecord(control)->Emulation == 0) {
        ShowWindow(window, HostGetMode() == HOST_MODE_DESIGN ? SW_SHOW : SW_HIDE);
    }
    return HostDefaultProc(control, window, message, wParam, lParam);
}

}  // namespace

VEXLINK_EXPORT LRESULT COMMCONTROLPROC(HCTL control, HWND window, UINT message, WPARAM wParam,
                                       LPARAM lParam) {
    if (TransferMessageId != 0 && message == TransferMessageId) {
        // The transfer engine's requests come with file transfer.
        return HostDefaultProc(control, window, message, wParam, lParam);
    }
    switch (message) {
        case WM_CREATE:
            return CreateControl(control, window, message, wParam, lParam);
        case WM_DESTROY:
            return DestroyControl(control, window, message, wParam, lParam);
        case WM_SIZE:
            return HandleSize(control, window, message, wParam, lParam);
        case WM_ERASEBKGND:
            return 1;
        case WM_GETFONT:
            return GetRecord(control)->FontHandle;
        case WM_GETDLGCODE:
            return DLGC_WANTALLKEYS;
        case HM_LOADED:
            return HandleLoaded(control, window, message, wParam, lParam);
        case HM_GETPROPERTY:
            return GetProperty(control, window, wParam, lParam);
        case HM_SETPROPERTY:
            return SetProperty(control, window, wParam, lParam);
        case HM_1011:
            if (wParam == 3 || wParam == 4 || wParam == 5) return ERR_NOT_APPLICABLE;
            break;
        default:
            break;
    }
    return HostDefaultProc(control, window, message, wParam, lParam);
}
