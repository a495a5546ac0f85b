/*
 * Converts between the size of the window and the size of the terminal. The window size comes from
 * the stored Width and Height, from the grid when AutoSize is on, or from the icon when there is
 * no emulation. Each change of size can come back as WM_SIZE, and TerminalSized then records the
 * outcome in the control and refreshes the scroll bars.
 */
#include "screen/sizing.h"

#include <algorithm>

#include "control/instance.h"
#include "host/library.h"
#include "screen/screen_buffer.h"
#include "screen/scrolling.h"
#include "vexplat/host.h"
#include "vexplat/user.h"

namespace {

// Position and stacking order are ignored under these flags, which is why the calls pass zeros for
// them.
constexpr UINT RESIZE_ONLY = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;

}  // namespace

void ApplyWidthHeight(HCTL control, HWND window) {
    const ControlInstance* record = GetRecord(control);
    const std::int16_t width = HostXTwipsToPixels(record->Width);
    const std::int16_t height = HostYTwipsToPixels(record->Height);
    SetWindowPos(window, 0, 0, 0, width, height, RESIZE_ONLY);
}

void AutoSizeWindow(HCTL control, HWND window) {
    const ControlInstance* record = GetRecord(control);
    if (record->AutoSize == 0 || record->Emulation == EMULATION_NONE) return;
    const int fullWidth = GetSystemMetrics(SM_CXFULLSCREEN);
    const int fullHeight = GetSystemMetrics(SM_CYFULLSCREEN);
    const long textWidth = long{record->Columns} * record->CellWidth;
    int width = static_cast<int>(std::min<long>(textWidth, fullWidth));
    int height =
        static_cast<int>(std::min<long>(long{record->Rows} * record->CellHeight, fullHeight));
    if (record->ScrollRows > 0) {
        const int withBar = width + GetSystemMetrics(SM_CXVSCROLL);
        width = withBar < fullWidth ? withBar : fullWidth;
    }
    // True when the full screen has cut the width: text of 1000 pixels on a screen of 800 needs
    // the horizontal bar, and its height is added as far as the screen allows.
    if (textWidth > width) {
        const int withBar = height + GetSystemMetrics(SM_CYHSCROLL);
        height = withBar < fullHeight ? withBar : fullHeight;
    }
    RECT rect;
    GetWindowRect(window, &rect);
    // TerminalSized calls this function again for the WM_SIZE that a resize causes; stopping at an
    // equal size ends that cycle.
    if (rect.right - rect.left == width && rect.bottom - rect.top == height) return;
    SetWindowPos(window, 0, 0, 0, static_cast<std::int16_t>(width),
                 static_cast<std::int16_t>(height), RESIZE_ONLY);
}

LRESULT TerminalSized(HCTL control, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Runs first so that the rectangle read below is the final one.
    AutoSizeWindow(control, window);
    if (HostGetControlFromWindow(window) != control) return 0;
    ControlInstance* record = GetRecord(control);
    RECT rect;
    GetWindowRect(window, &rect);
    // A zero Width or Height means the size was never given; it stays so.
    if (record->Width != 0 && record->Height != 0) {
        record->Width = HostXPixelsToTwips(static_cast<std::int16_t>(rect.right - rect.left));
        record->Height = HostYPixelsToTwips(static_cast<std::int16_t>(rect.bottom - rect.top));
    }
    UpdateScrollBars(control, window);
    if (HostGetVersion() != HOST_VERSION_100) HostNotifyChanged(control);
    return HostDefaultProc(control, window, message, wParam, lParam);
}

LRESULT ChangeEmulation(HCTL control, HWND window, std::int16_t emulation) {
    ControlInstance* record = GetRecord(control);
    if (emulation == record->Emulation) return ERR_NONE;
    const bool wasTerminal = record->Emulation != EMULATION_NONE;
    // Stored before any work on the window, because the sizing, scroll bar and grid functions read
    // it; ResizeScreen would free the grid if it still found EMULATION_NONE.
    record->Emulation = emulation;
    if (wasTerminal && emulation != 0) return ERR_NONE;  // later output goes to the new emulator

    if (emulation == 0) {
        // The grid stays: a return to the same size finds its text again.
        if (HostGetMode() != HOST_MODE_DESIGN) ShowWindow(window, SW_HIDE);
        SetWindowPos(window, 0, 0, 0, IconWidth, IconHeight, RESIZE_ONLY);
        HideScrollBars(window);
        InvalidateRect(window, nullptr, TRUE16);
        return ERR_NONE;
    }
    ApplyWidthHeight(control, window);
    // The record is fetched again only if the window still belongs to this control after the
    // resize.
    if (HostGetControlFromWindow(window) != control) return ERR_NONE;
    record = GetRecord(control);
    // A grid that cannot be made leaves the window grey; the next Columns or
    // Rows set tries again. The Emulation value stands either way.
    ResizeScreen(control, window, record->Columns, record->Rows);
    // Shown only after the window and grid have their sizes.
    if (HostGetMode() != HOST_MODE_DESIGN) ShowWindow(window, SW_SHOW);
    InvalidateRect(window, nullptr, FALSE16);
    return ERR_NONE;
}
